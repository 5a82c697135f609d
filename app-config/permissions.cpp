// The window permissions of the page's plugin commands.
#include "app-config/app_context.h"

namespace run {

Permissions granted_permissions() {
  return {};
}

}  // namespace run
