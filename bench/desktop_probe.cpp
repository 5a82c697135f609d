// A probe preloaded into the desktop program by its benchmarks (LD_PRELOAD), so that
// the program is measured as it is built. It interposes functions the program calls in
// GTK, WebKit and GIO through their PLT and writes a line "NAME NANOSECONDS PID DETAIL"
// to the file named by TARNU_PROBE_LOG when a start-up milestone passes, the time read
// from the monotonic clock:
//   loaded      the probe's constructor ran: the process image is linked (each process)
//   gtk         gtk_init_check was called: the program's own start before the toolkit is done
//   toolkit     gtk_init_check returned: the display is open
//   load        webkit_web_view_load_uri was called (detail: the address, each view)
//   spawn       WebKit started a helper process (detail: its executable's name)
//   request     the first request of a page reached the program's URI scheme
//   message     the first command call of a page reached the program
//   reply       the first command answer went back to a page
//   asked       the benchmark asked for a call (detail: the call)
//   control     a call asked for by the benchmark answered (detail: the answer's JSON)
//
// The benchmark asks for a call of one of the program's commands from the hidden page,
// as the page itself would make it, by writing a line {"cmd": ..., "args": ...} to the
// FIFO named by TARNU_PROBE_CONTROL.
//
// Levers, each applied only when its variable is set, so that their cost or saving is
// measured on the unchanged program:
//   TARNU_PROBE_ACCELERATION=never    every view's hardware-acceleration policy
//   TARNU_PROBE_CACHE_MODEL=browser   the web context's cache model instead of the program's
//   TARNU_PROBE_MEMORY_LIMIT=MB       memory-pressure settings of the web and network processes
//                                     (limit MB, conservative 0.2, strict 0.3, poll 2 s)
//
// Without TARNU_PROBE_CHILDREN=1 the probe takes itself out of LD_PRELOAD in the
// program's own process, so WebKit's processes are not touched by it.
//
// Threads: the marks may be written from any thread (one O_APPEND write each); the
// control call runs on the main loop.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char* program_invocation_short_name;

namespace {

const char* log_path() {
  return std::getenv("TARNU_PROBE_LOG");
}

void mark(const char* name, const std::string& detail = "") {
  const char* path = log_path();
  if (path == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  std::string line = std::string(name) + " " + std::to_string(ns) + " " +
                     std::to_string(::getpid()) + " " + detail;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Marks the first time only.
void mark_once(std::atomic<bool>& seen, const char* name) {
  if (!seen.exchange(true)) mark(name);
}

// The next definition of `name` after the probe's own: the library's real function.
template <class Function>
Function real(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "desktop probe: no %s\n", name);
    std::_Exit(97);
  }
  return reinterpret_cast<Function>(symbol);
}

bool lever(const char* variable, const char* value) {
  const char* set = std::getenv(variable);
  return set != nullptr && std::strcmp(set, value) == 0;
}

__attribute__((constructor)) void on_load() {
  if (log_path() == nullptr) return;
  mark("loaded", program_invocation_short_name);
  const char* children = std::getenv("TARNU_PROBE_CHILDREN");
  if (children == nullptr || std::strcmp(children, "1") != 0) ::unsetenv("LD_PRELOAD");
}

// ---- The benchmark's calls -------------------------------------------------------------------

WebKitWebView* hidden_view = nullptr;

void on_control_answer(GObject* view, GAsyncResult* result, gpointer /*unused*/) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    mark("control", std::string("{\"probe_error\": \"") + error->message + "\"}");
    g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  mark("control", text);
  g_free(text);
  g_object_unref(value);
}

void ask(const std::string& call) {
  mark("asked", call);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "call", "s", call.c_str());
  webkit_web_view_call_async_javascript_function(
      hidden_view,
      "return JSON.stringify(await window.webkit.messageHandlers.tarnu.postMessage("
      "JSON.parse(call)));",
      -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, &on_control_answer, nullptr);
}

// The calls arrive one a line; a line may come in pieces.
gboolean on_control(gint fd, GIOCondition /*condition*/, gpointer /*unused*/) {
  static std::string pending;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
    pending.append(chunk, static_cast<size_t>(got));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string call = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!call.empty()) ask(call);
  }
  return G_SOURCE_CONTINUE;
}

// JavaScriptCore suspends its threads for the collector with SIGUSR1, which must keep its
// handler: the calls come through a FIFO that the benchmark made, never through a signal.
void listen_for_calls() {
  const char* path = std::getenv("TARNU_PROBE_CONTROL");
  if (path == nullptr) return;
  // Open for writing too, so that the FIFO never reads as closed between two writers.
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    mark("control", std::string("{\"probe_error\": \"") + std::strerror(errno) + "\"}");
    return;
  }
  g_unix_fd_add(fd, G_IO_IN, &on_control, nullptr);
}

// ---- Levers ----------------------------------------------------------------------------------

// The lever's settings, or nothing when it is not asked for.
WebKitMemoryPressureSettings* memory_pressure_lever() {
  const char* limit = std::getenv("TARNU_PROBE_MEMORY_LIMIT");
  if (limit == nullptr) return nullptr;
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, static_cast<guint>(std::atoi(limit)));
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.2);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.3);
  webkit_memory_pressure_settings_set_poll_interval(settings, 2.0);
  return settings;
}

}  // namespace

// ---- The interposed functions ----------------------------------------------------------------

extern "C" {

gboolean gtk_init_check(int* argc, char*** argv) {
  static const auto next = real<gboolean (*)(int*, char***)>("gtk_init_check");
  static std::atomic<bool> seen = false;
  mark_once(seen, "gtk");
  const gboolean opened = next(argc, argv);
  mark("toolkit");
  return opened;
}

WebKitWebContext* webkit_web_context_new_with_website_data_manager(
    WebKitWebsiteDataManager* manager) {
  static const auto next = real<WebKitWebContext* (*)(WebKitWebsiteDataManager*)>(
      "webkit_web_context_new_with_website_data_manager");
  WebKitMemoryPressureSettings* settings = memory_pressure_lever();
  if (settings == nullptr) return next(manager);
  // The web processes take them from the context, which has them only from its start;
  // the network process from the data manager's class, before the process starts.
  webkit_website_data_manager_set_memory_pressure_settings(settings);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", settings, nullptr));
  webkit_memory_pressure_settings_free(settings);
  return context;
}

void webkit_web_context_set_cache_model(WebKitWebContext* context, WebKitCacheModel model) {
  static const auto next =
      real<void (*)(WebKitWebContext*, WebKitCacheModel)>("webkit_web_context_set_cache_model");
  next(context,
       lever("TARNU_PROBE_CACHE_MODEL", "browser") ? WEBKIT_CACHE_MODEL_WEB_BROWSER : model);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static const auto next = real<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  if (hidden_view == nullptr) {
    // The program's first view is the hidden window's, and the main loop is about to run.
    hidden_view = view;
    if (log_path() != nullptr) listen_for_calls();
  }
  if (lever("TARNU_PROBE_ACCELERATION", "never")) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  mark("load", uri != nullptr ? uri : "");
  next(view, uri);
}

GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* launcher, const gchar* const* argv,
                                          GError** error) {
  static const auto next =
      real<GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**)>(
          "g_subprocess_launcher_spawnv");
  GSubprocess* process = next(launcher, argv, error);
  const char* name = argv != nullptr && argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
  mark("spawn", name != nullptr ? name + 1 : (argv != nullptr && argv[0] ? argv[0] : ""));
  return process;
}

const gchar* webkit_uri_scheme_request_get_uri(WebKitURISchemeRequest* request) {
  static const auto next =
      real<const gchar* (*)(WebKitURISchemeRequest*)>("webkit_uri_scheme_request_get_uri");
  static std::atomic<bool> seen = false;
  mark_once(seen, "request");
  return next(request);
}

char* jsc_value_to_json(JSCValue* value, guint indent) {
  static const auto next = real<char* (*)(JSCValue*, guint)>("jsc_value_to_json");
  static std::atomic<bool> seen = false;
  mark_once(seen, "message");
  return next(value, indent);
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static const auto next = real<void (*)(WebKitScriptMessageReply*, JSCValue*)>(
      "webkit_script_message_reply_return_value");
  static std::atomic<bool> seen = false;
  mark_once(seen, "reply");
  next(reply, value);
}

}  // extern "C"
