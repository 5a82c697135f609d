// The WebDriver client: libsoup's synchronous requests carrying the protocol's JSON.
#include "support/webdriver.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

namespace testing_support {
namespace {

// Long enough for a page load that the driver waits for, and for a new session on a busy
// machine; a driver that hangs still ends the call.
constexpr guint kRequestTimeoutSeconds = 120;

// g_bytes_get_data may return null for an empty body, and a std::string must not be built from
// null.
std::string text_of(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data == nullptr ? "" : data, size);
}

}  // namespace

WebDriverClient::WebDriverClient(int port)
    : base_(fmt::format("http://127.0.0.1:{}", port)),
      http_(soup_session_new_with_options("timeout", kRequestTimeoutSeconds, nullptr)) {}

WebDriverClient::~WebDriverClient() {
  g_object_unref(http_);
}

common::Result<common::Json> WebDriverClient::get(std::string_view path) {
  return send(SOUP_METHOD_GET, path, std::nullopt);
}

common::Result<common::Json> WebDriverClient::post(std::string_view path,
                                                   const common::Json& body) {
  return send(SOUP_METHOD_POST, path, body);
}

common::Result<common::Json> WebDriverClient::remove(std::string_view path) {
  return send(SOUP_METHOD_DELETE, path, std::nullopt);
}

// Carries the client's GET, POST and DELETE requests and returns what the answer holds under
// "value". It fails in three later stages: no answer at all, a body that is not a JSON object with
// "value", or a status of 400 and above.
common::Result<common::Json> WebDriverClient::send(const char* method, std::string_view path,
                                                   const std::optional<common::Json>& body) {
  const std::string uri = base_ + std::string(path);
  SoupMessage* message = soup_message_new(method, uri.c_str());
  // libsoup gives null for a URI it cannot parse; nothing has been allocated yet that needs
  // freeing.
  if (message == nullptr) return common::fail("not a request URI: " + uri);
  if (body) {
    const std::string text = body->dump();
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    // The message holds its own reference to the bytes, so ours can go.
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(http_, message, nullptr, &error);
  const guint status = soup_message_get_status(message);
  g_object_unref(message);
  // Null means the exchange itself failed, for example by timeout. An HTTP error status still
  // brings a body and is handled further down.
  if (answer == nullptr) {
    // The text is built before the GError that owns the message is freed.
    std::string why = fmt::format("{} {}: {}", method, path, error->message);
    g_error_free(error);
    return common::fail(std::move(why));
  }
  const std::string text = text_of(answer);
  g_bytes_unref(answer);
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // check catches.
  const common::Json parsed = common::Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
    return common::fail(
        fmt::format("{} {}: status {}, not a WebDriver answer: {}", method, path, status, text));
  }
  const common::Json& value = parsed["value"];
  if (status >= 400) {
    // An answer with error "no such window" and message "gone" becomes "no such window: gone".
    return common::fail(fmt::format("{}: {}", value.value("error", "error"),
                                    value.value("message", std::string())));
  }
  return value;
}

// The session sends its later commands through this client, so the client must outlive it.
common::Result<WebDriverSession> WebDriverSession::create(WebDriverClient& client,
                                                          const common::Json& capabilities) {
  auto created = client.post("/session", {{"capabilities", capabilities}});
  if (!created) return common::fail(created.error());
  // contains() is false for anything but an object, so an unexpected kind of value ends here too.
  if (!created->contains("sessionId") || !(*created)["sessionId"].is_string()) {
    return common::fail("the new session has no id: " + created->dump());
  }
  return WebDriverSession(client, (*created)["sessionId"].get<std::string>());
}

// The emptied id marks the moved-from session as ended, so its destructor does not delete the
// session that now belongs to the new object.
WebDriverSession::WebDriverSession(WebDriverSession&& other) noexcept
    : client_(other.client_), id_(std::exchange(other.id_, std::string())) {}

WebDriverSession::~WebDriverSession() {
  // A destructor has nowhere to report a failure; call end() first when the result matters.
  if (!id_.empty()) (void)end();
}

// The id is cleared before the request goes out. A failed end is therefore not tried again: a
// second call, or the destructor, finds no id and sends nothing.
common::Status WebDriverSession::end() {
  if (id_.empty()) return {};
  auto ended = client_->remove("/session/" + std::exchange(id_, std::string()));
  if (!ended) return common::fail(ended.error());
  return {};
}

// For id "abc" and command "window/rect" this gives "/session/abc/window/rect". Once the session
// has ended the id is empty, so commands must come before end().
std::string WebDriverSession::path(std::string_view command) const {
  return fmt::format("/session/{}/{}", id_, command);
}

common::Result<std::string> WebDriverSession::window_handle() {
  auto handle = client_->get(path("window"));
  if (!handle) return common::fail(handle.error());
  return handle->get<std::string>();
}

common::Result<std::vector<std::string>> WebDriverSession::window_handles() {
  auto handles = client_->get(path("window/handles"));
  if (!handles) return common::fail(handles.error());
  return handles->get<std::vector<std::string>>();
}

// Later commands act on the window chosen here, until the next switch.
common::Status WebDriverSession::switch_to_window(const std::string& handle) {
  auto switched = client_->post(path("window"), {{"handle", handle}});
  if (!switched) return common::fail(switched.error());
  return {};
}

common::Result<WindowRect> WebDriverSession::window_rect() {
  auto rect = client_->get(path("window/rect"));
  if (!rect) return common::fail(rect.error());
  // A missing member counts as 0. The int default also sets the type read, so 12.5 becomes 12.
  return WindowRect{rect->value("x", 0), rect->value("y", 0), rect->value("width", 0),
                    rect->value("height", 0)};
}

// WebDriver runs the script as a function body: it reads args through "arguments" and hands its
// result back with "return".
common::Result<common::Json> WebDriverSession::execute(std::string_view script,
                                                       const common::Json& args) {
  return client_->post(path("execute/sync"), {{"script", script}, {"args", args}});
}

// Here the script finishes by calling the callback that WebDriver appends as its last argument; a
// plain return value is not the result. A wait beyond kRequestTimeoutSeconds ends as a failed
// request, even if the script timeout is longer.
common::Result<common::Json> WebDriverSession::execute_async(std::string_view script,
                                                             const common::Json& args) {
  return client_->post(path("execute/async"), {{"script", script}, {"args", args}});
}

common::Status WebDriverSession::navigate(std::string_view url) {
  auto navigated = client_->post(path("url"), {{"url", url}});
  if (!navigated) return common::fail(navigated.error());
  return {};
}

common::Result<std::string> WebDriverSession::current_url() {
  auto url = client_->get(path("url"));
  if (!url) return common::fail(url.error());
  return url->get<std::string>();
}

common::Status WebDriverSession::set_timeouts(std::optional<std::chrono::milliseconds> script,
                                              std::optional<std::chrono::milliseconds> page_load) {
  // Starts as an object so that a call with neither limit still sends {} and not null. Only the
  // limits given are included, and WebDriver leaves the others as they were. Values go out in
  // milliseconds, so 5 s is sent as 5000.
  common::Json timeouts = common::Json::object();
  if (script) timeouts["script"] = script->count();
  if (page_load) timeouts["pageLoad"] = page_load->count();
  auto set = client_->post(path("timeouts"), timeouts);
  if (!set) return common::fail(set.error());
  return {};
}

// Returns the decoded image bytes, not the Base64 text the driver sends.
common::Result<std::string> WebDriverSession::screenshot() {
  auto shot = client_->get(path("screenshot"));
  if (!shot) return common::fail(shot.error());
  if (!shot->is_string()) return common::fail("the screenshot is not Base64 text");
  gsize size = 0;
  guchar* bytes = g_base64_decode(shot->get<std::string>().c_str(), &size);
  // The size is passed because image data may contain zero bytes. The copy is made before the
  // decoded buffer, which is ours to free, is released.
  std::string png(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return png;
}

}  // namespace testing_support
