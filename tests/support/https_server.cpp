/*
 * Sets up a libsoup server with the test's certificate on a free loopback port and runs it on a
 * context thread. A test stores answers with serve(), and the handler on the serving thread looks
 * them up by path; the map between them is guarded by the mutex. Setup finishes before the thread
 * starts, and teardown begins only after it has stopped.
 */
#include "support/https_server.h"

#include <stdexcept>

namespace testing_support {

HttpsServer::HttpsServer(const TestCertificate& certificate) {
  // GLib reads the certificate and its private key from one PEM text.
  const std::string pem = certificate.certificate_pem + certificate.key_pem;
  GError* error = nullptr;
  GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (tls == nullptr) throw std::runtime_error(std::string("test certificate: ") + error->message);
  server_ = soup_server_new("tls-certificate", tls, nullptr);
  g_object_unref(tls);
  // The null path makes this the handler for every path, so unknown ones get the 404 as well.
  soup_server_add_handler(server_, nullptr, &HttpsServer::on_request, this, nullptr);
  bool listening = false;
  {
    // The listening socket belongs to the server's context, which only its thread runs.
    const shell::ContextThread::Default attach(serving_);
    // Port 0 lets the kernel pick a free one, which is read back from the server's URIs below.
    GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    listening = soup_server_listen(server_, address, SOUP_SERVER_LISTEN_HTTPS, &error) != FALSE;
    g_object_unref(address);
  }
  if (!listening) throw std::runtime_error(std::string("test server: ") + error->message);
  GSList* uris = soup_server_get_uris(server_);
  port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Last, so the handler and port_ are set before a request is served.
  serving_.start();
}

HttpsServer::~HttpsServer() {
  // No request may be running when the server is taken apart, and its sources belong to the
  // context attached next.
  serving_.stop();
  const shell::ContextThread::Default attach(serving_);
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::serve(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

void HttpsServer::on_request(SoupServer* /*server*/, SoupServerMessage* message, const char* path,
                             GHashTable* /*query*/, gpointer self) {
  auto* server = static_cast<HttpsServer*>(self);
  // Stands if the path has no entry. A found answer is copied, so the lock is not held while the
  // response is built.
  HttpAnswer answer{404, "not found", ""};
  {
    std::lock_guard lock(server->mutex_);
    if (const auto found = server->answers_.find(path); found != server->answers_.end()) {
      answer = found->second;
    }
  }
  soup_server_message_set_status(message, answer.status, nullptr);
  if (!answer.location.empty()) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Location",
                                 answer.location.c_str());
  }
  // `answer` ends with this call, so libsoup has to copy the body.
  soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                   answer.body.data(), answer.body.size());
}

}  // namespace testing_support
