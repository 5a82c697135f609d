// The floor under the desktop program's memory: the least a WebKitGTK program has, one
// hidden window whose view shows a line of text, with the program's cache model. The
// memory benchmark measures it beside the program, in the same desktop.
//
// Given a script (webkit_floor SCRIPT), the view's page is served from a scheme of its
// own instead, as the program serves its page, and runs that script over an empty root
// element: the floor of a page that runs React at all.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kScriptPath = "/script.js";
constexpr std::string_view kScriptPage =
    "<!doctype html><html><head><script defer src=\"/script.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>";

// Answers the page at any path but the script's; the script, deferred as the program's
// page's module script is, runs once the root element is there.
void serve(WebKitURISchemeRequest* request, gpointer script_text) {
  const auto* script = static_cast<const std::string*>(script_text);
  const bool wants_script = kScriptPath == webkit_uri_scheme_request_get_path(request);
  const std::string_view body = wants_script ? std::string_view(*script) : kScriptPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   wants_script ? "text/javascript" : "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string script;
  if (argc > 1) {
    std::ifstream file(argv[1], std::ios::binary);
    script.assign(std::istreambuf_iterator<char>(file), {});
    if (script.empty()) {
      std::fprintf(stderr, "cannot read the floor's script %s\n", argv[1]);
      return 1;
    }
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  if (script.empty()) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "data:text/html,<p>floor</p>");
  } else {
    webkit_web_context_register_uri_scheme(context, "floor", &serve, &script, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/");
  }
  gtk_main();
  return 0;
}
