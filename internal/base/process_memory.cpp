/*
 * Tunes glibc's malloc; under any other C library both functions do nothing.
 */
#include "base/process_memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmar::base {

void LimitMallocArenas(int n) {
#if defined(__GLIBC__)
  // Even an empty value counts as set here.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)::mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace velmar::base
