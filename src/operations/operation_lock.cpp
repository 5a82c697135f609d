// The one process-wide lock that serialises all file-moving work.
#include "operations/operations.h"

namespace operations {

std::mutex OPERATION_LOCK;

}  // namespace operations
