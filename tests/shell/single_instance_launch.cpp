// A launch of the program cut down to its single-instance claim, for the tests: it
// claims the name with its own argument list and working directory and writes one line
// with what it became ("primary", "forwarded" or "error: TEXT"). A primary writes a line
// "launch ARGS... cwd CWD" (each in hexadecimal) for every later launch it is handed,
// and serves them until its standard input ends.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

std::mutex output_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
  const auto role = shell::SingleInstance::claim(
      "org.tarnu.app", args, cwd, [](std::vector<std::string> launch, std::string launch_cwd) {
        std::string line = "launch";
        for (const auto& arg : launch) line += " " + hex(arg);
        write_line(line + " cwd " + hex(launch_cwd));
      });
  if (!role) {
    write_line("error: " + role.error());
    return 1;
  }
  if (*role == shell::SingleInstance::Role::kForwarded) {
    write_line("forwarded");
    return 0;
  }
  write_line("primary");
  while (std::getchar() != EOF) {
  }
  return 0;
}
