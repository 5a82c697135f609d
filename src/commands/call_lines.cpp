// The headless command tool's loop: a call per line of its input, each answered once.
#include <exception>
#include <istream>

#include <fmt/format.h>

#include "commands/commands.h"

namespace commands {
namespace {

void serve_line(const std::string& line, const CallHandler& handle, const Responder& respond) {
  auto parsed = common::parse_json_text(line);
  if (!parsed) {
    respond(tl::unexpected(std::move(parsed.error())));
    return;
  }
  const common::Json& request = *parsed;
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    respond(tl::unexpected(std::string(R"(expected {"cmd": NAME, "args": {...}})")));
    return;
  }
  const std::string name = request["cmd"];
  const common::Json args = request.value("args", common::Json::object());
  if (!handle(name, args, respond)) respond(tl::unexpected(command_not_found_text(name)));
}

}  // namespace

std::string tool_failed_text(std::string_view what) {
  return fmt::format("tarnu-invoke failed: {}", what);
}

int serve_call_lines(std::istream& input, const CallHandler& handle, const Responder& respond) {
  // The commands answer their own exceptions; what escapes here is a fault of the loop or
  // of the answering itself, after which going on could answer a later line wrongly.
  const auto end_with = [&respond](std::string_view reason) {
    try {
      respond(tl::unexpected(tool_failed_text(reason)));
    } catch (...) {
      // Answering is what failed: the status alone tells of the end.
    }
    return 1;
  };
  try {
    std::string line;
    while (std::getline(input, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      serve_line(line, handle, respond);
    }
  } catch (const std::exception& error) {
    return end_with(error.what());
  } catch (...) {
    return end_with("an exception of an unknown type");
  }
  return 0;
}

}  // namespace commands
