// An HTTPS server on 127.0.0.1 for one test, serving fixed answers by path on a thread
// of its own until the object goes.
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <mutex>
#include <string>
#include "shell/context_thread.h"
#include "support/test_pki.h"

namespace testing_support {

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCertificate& certificate);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;
  // What a GET of `path` answers from now on; any other path answers 404.
  void serve(const std::string& path, HttpAnswer answer);

 private:
  static void on_request(SoupServer* server, SoupServerMessage* message, const char* path,
                         GHashTable* query, gpointer self);

  shell::ContextThread serving_;
  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  std::mutex mutex_;  // guards answers_
  std::map<std::string, HttpAnswer> answers_;
};

}  // namespace testing_support
