// The login item as an XDG autostart entry, "tarnu.desktop" in the "autostart" folder of
// the configuration home (lib::config_home), starting the executable with "--autostart".
//
// No state and no lock: the folder is read anew at every call, and the file is written
// whole or not at all. Any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "common/common.h"

namespace lib {

class AutostartEntry {
 public:
  explicit AutostartEntry(std::filesystem::path executable) : executable_(std::move(executable)) {}

  [[nodiscard]] common::Status enable() const;
  // Removing an entry that is not there is no error.
  [[nodiscard]] common::Status disable() const;
  [[nodiscard]] common::Result<bool> is_enabled() const;

  // Where the entry lives, or the error text when no configuration folder can be found.
  [[nodiscard]] common::Result<std::filesystem::path> entry_path() const;
  // The entry's Exec value: the executable quoted by the Desktop Entry rules, then
  // " --autostart".
  [[nodiscard]] static std::string exec_value(const std::filesystem::path& executable);

 private:
  std::filesystem::path executable_;
};

}  // namespace lib
