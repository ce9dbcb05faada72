// Counts heap allocations made on chosen threads: operator new in every
// form the process uses, HeapAlloc, and (outside the sanitizer builds,
// whose runtime owns malloc) malloc, calloc and realloc.
#pragma once

#include <cstdint>

namespace allocationcount {

// Allocations on the calling thread are counted from now on.
void CountThisThread();
// Allocations counted on every chosen thread so far.
uint64_t Counted();

}  // namespace allocationcount
