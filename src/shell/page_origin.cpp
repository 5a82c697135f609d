// The page's origin: the scheme that serves the embedded page, and the navigation policy
// that keeps every window on it.
#include <cstdio>
#include <string>

#include "shell/desktop.h"

namespace shell {
namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer desktop) {
  const auto& assets = static_cast<Desktop*>(desktop)->context().assets;
  auto* answer = new AssetResponse(find_asset(assets, webkit_uri_scheme_request_get_uri(request)));
  GBytes* bytes = g_bytes_new_with_free_func(
      answer->body.data(), answer->body.size(),
      [](gpointer owned) { delete static_cast<AssetResponse*>(owned); }, answer);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // Headers of its own replace the response's, the content type above included: it goes
  // into them too, or a fetch of the page sees none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kPageOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_web_link(const char* uri) {
  const std::string_view text = uri == nullptr ? "" : uri;
  return text.starts_with("https://") || text.starts_with("http://");
}

// Every navigation and every new window outside the page's origin is refused: a file
// dropped on a window, a link or a script would otherwise take the window (and the
// bridge's view of it) somewhere else. A link of the web that the user followed opens in
// the desktop's browser instead.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer desktop) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin_of(uri) == kPageOrigin) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Said, since a dropped file or a link that does nothing leaves the user nothing else to go by.
  std::fprintf(stderr, "[shell] refused to leave the page for %s\n", uri == nullptr ? "" : uri);
  auto& program = *static_cast<Desktop*>(desktop);
  if (webkit_navigation_action_is_user_gesture(action) && is_web_link(uri) &&
      !refuse_url(program.context().permissions, uri)) {
    (void)program.app()->open_path(uri);
  }
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                             gpointer /*unused*/) {
  return nullptr;
}

}  // namespace

std::string origin_of(const char* uri) {
  if (uri == nullptr) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (origin == nullptr) return "";
  char* text = webkit_security_origin_to_string(origin);
  std::string result = text == nullptr ? "" : text;
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

void register_page_scheme(WebKitWebContext* context, Desktop& desktop) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_page_request, &desktop,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void install_navigation_policy(WebKitWebView* view, Desktop& desktop) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &desktop);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
}

}  // namespace shell
