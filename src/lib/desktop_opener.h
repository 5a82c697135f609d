// The desktop opener, "xdg-open", for a folder, a file or a web address.
//
// No state and no lock; any thread may call it.
#pragma once

#include <string>

#include "common/common.h"

namespace lib {

// Starts the desktop opener "xdg-open" (found through PATH) with `target` as its only
// argument: no shell, so the text reaches it as it is. Does not wait for it; the child
// is reaped in the background and its exit status never read. Fails with the system's
// error text when it cannot be started.
[[nodiscard]] common::Status start_desktop_opener(const std::string& target);

}  // namespace lib
