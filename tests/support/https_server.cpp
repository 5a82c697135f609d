#include "support/https_server.h"

#include <stdexcept>

namespace testing_support {

HttpsServer::HttpsServer(const TestCertificate& certificate)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  const std::string pem = certificate.certificate_pem + certificate.key_pem;
  GError* error = nullptr;
  GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (tls == nullptr) throw std::runtime_error(std::string("test certificate: ") + error->message);
  server_ = soup_server_new("tls-certificate", tls, nullptr);
  g_object_unref(tls);
  soup_server_add_handler(server_, nullptr, &HttpsServer::on_request, this, nullptr);
  // The listening socket belongs to the context that is the thread's default now, which
  // only the server's thread runs from here on.
  g_main_context_push_thread_default(context_);
  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
  const bool listening =
      soup_server_listen(server_, address, SOUP_SERVER_LISTEN_HTTPS, &error) != FALSE;
  g_object_unref(address);
  g_main_context_pop_thread_default(context_);
  if (!listening) throw std::runtime_error(std::string("test server: ") + error->message);
  GSList* uris = soup_server_get_uris(server_);
  port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

HttpsServer::~HttpsServer() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_context_push_thread_default(context_);
  soup_server_disconnect(server_);
  g_object_unref(server_);
  g_main_context_pop_thread_default(context_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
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
  soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                   answer.body.data(), answer.body.size());
}

}  // namespace testing_support
