// Which user a caller of the program's objects on the session bus runs as. A bus may let
// other users in, and only the bus knows who a sender is, so an object that acts for its
// user asks the bus before it acts. Only the shell and its tests include this header; it
// brings in GIO alone.
//
// Threads: any thread; the answer comes in the calling thread's default main context.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>

#include "common/common.h"

namespace shell {

// Asks the bus, without waiting, which user the connection named `sender` runs as and
// hands the answer to `then`: the user's id, or "The caller's user cannot be told: "
// with the bus's reason (a sender that is gone, say).
void ask_caller_user(GDBusConnection* connection, const char* sender,
                     std::function<void(common::Result<uid_t>)> then);

}  // namespace shell
