// Desktop notifications through the session bus's notification service.
//
// Main thread only: the requests are asynchronous calls on the shared session-bus
// connection, and nothing waits for their answers.
#pragma once

#include "lib/app_handle.h"

namespace shell {

class DesktopApp;

// Asks the notification server once whether it reads markup in bodies, and tells the
// handle when it answers. No server, or no answer: plain text.
void learn_notification_capabilities(DesktopApp& app);

// Shows one notification; a failure (no server, no bus) is ignored.
void send_notification(const lib::Notification& notification);

}  // namespace shell
