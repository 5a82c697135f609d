// A small WebDriver client for the end-to-end tests: the requests the tests make of
// WebKitWebDriver, as JSON over HTTP on the loopback address. Every call blocks until the
// driver answers (or the client's timeout passes) and fails with the driver's own error
// text. One thread per client; a client and its sessions are not shared between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/common.h"

typedef struct _SoupSession SoupSession;

namespace testing_support {

// The HTTP side: one driver at 127.0.0.1:port.
class WebDriverClient {
 public:
  explicit WebDriverClient(int port);
  ~WebDriverClient();
  WebDriverClient(const WebDriverClient&) = delete;
  WebDriverClient& operator=(const WebDriverClient&) = delete;

  // The "value" of the driver's answer; an answer with an error status fails with
  // "ERROR: MESSAGE" as the driver words them.
  [[nodiscard]] common::Result<common::Json> get(std::string_view path);
  [[nodiscard]] common::Result<common::Json> post(std::string_view path, const common::Json& body);
  [[nodiscard]] common::Result<common::Json> remove(std::string_view path);

 private:
  [[nodiscard]] common::Result<common::Json> send(const char* method, std::string_view path,
                                                  const std::optional<common::Json>& body);

  std::string base_;
  SoupSession* http_;
};

// The position and size of the current window, as the driver reports them.
struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One session of the driver: the program it started and the windows of that program.
class WebDriverSession {
 public:
  // Asks the driver for a new session with these capabilities ({"alwaysMatch": ...}).
  [[nodiscard]] static common::Result<WebDriverSession> create(WebDriverClient& client,
                                                               const common::Json& capabilities);

  WebDriverSession(WebDriverSession&& other) noexcept;
  WebDriverSession& operator=(WebDriverSession&&) = delete;
  // Ends the session when end() was not called.
  ~WebDriverSession();

  // DELETE /session: the driver asks the program to close its first window.
  [[nodiscard]] common::Status end();

  [[nodiscard]] common::Result<std::string> window_handle();
  [[nodiscard]] common::Result<std::vector<std::string>> window_handles();
  [[nodiscard]] common::Status switch_to_window(const std::string& handle);
  [[nodiscard]] common::Result<WindowRect> window_rect();

  // The script's body runs as a function of `args`; the result is its return value.
  [[nodiscard]] common::Result<common::Json> execute(
      std::string_view script, const common::Json& args = common::Json::array());
  // The script's body gets `args` followed by a callback, whose argument is the result.
  [[nodiscard]] common::Result<common::Json> execute_async(
      std::string_view script, const common::Json& args = common::Json::array());

  [[nodiscard]] common::Status navigate(std::string_view url);
  [[nodiscard]] common::Result<std::string> current_url();
  [[nodiscard]] common::Status set_timeouts(std::optional<std::chrono::milliseconds> script,
                                            std::optional<std::chrono::milliseconds> page_load);
  // The current window's view as PNG bytes.
  [[nodiscard]] common::Result<std::string> screenshot();

  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  WebDriverSession(WebDriverClient& client, std::string id)
      : client_(&client), id_(std::move(id)) {}
  [[nodiscard]] std::string path(std::string_view command) const;

  WebDriverClient* client_;
  std::string id_;
};

}  // namespace testing_support
