// The desktop program's run: the toolkit, the declared windows, the start-up hook, and
// the main loop until the end.
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>

#include "shell/desktop.h"

namespace shell {
namespace {

gboolean start_when_ready(gpointer desktop) {
  static_cast<Desktop*>(desktop)->start();
  return G_SOURCE_REMOVE;
}

// A logout, kill or Ctrl-C ends the program as Quit does, with a normal end's bookkeeping.
gboolean quit_on_signal(gpointer /*unused*/) {
  Desktop::end_program(0);
}

}  // namespace

void run_program(run::AppContext context, Hooks hooks, Options options) {
  // WebKit and GTK name their folders and windows after the program: a deliberate name,
  // not whatever the executable happens to be called.
  g_set_prgname(context.executable_name.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Tarnu needs a graphical desktop: the display cannot be opened\n");
    Desktop::end_program(1);
  }
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, &quit_on_signal, nullptr);
  }
  // The desktop lives until the process ends; it is never destroyed.
  auto* desktop = new Desktop(std::move(context), std::move(hooks), std::move(options));
  desktop->create_declared_windows();
  // The start-up hook runs once the main loop turns, before any page's call is served.
  g_idle_add_full(G_PRIORITY_HIGH, &start_when_ready, desktop, nullptr);
  gtk_main();
  Desktop::end_program(0);
}

}  // namespace shell
