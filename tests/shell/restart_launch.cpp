// The restart after an update, in a process of its own for the tests: it starts its
// first argument with the other arguments as flags, as the program restarts itself. It
// only returns, with status 1, when that fails.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/updater.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto restarted =
      shell::restart_program(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  std::fprintf(stderr, "%s\n", restarted ? "the restart returned" : restarted.error().c_str());
  return 1;
}
