#include "platform/memory.h"

#include <malloc.h>

namespace quorvik {

void return_free_heap() { ::malloc_trim(0); }

}  // namespace quorvik
