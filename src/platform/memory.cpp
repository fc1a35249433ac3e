#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorvik {

void return_free_heap() { ::malloc_trim(0); }

char* release_pages(char* begin, std::size_t length) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const auto from = (start + page - 1) & ~(page - 1);
  const auto to = (start + length) & ~(page - 1);
  if (to <= from) return begin;
  // Private memory handed back reads as zeros; a failure only leaves it in use.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return begin + (to - start);
}

}  // namespace quorvik
