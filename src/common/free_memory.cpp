// Handing the allocator's free memory back to the system.
#include <malloc.h>

#include "common/common.h"

namespace common {

void give_back_free_memory() {
  (void)::malloc_trim(0);
}

}  // namespace common
