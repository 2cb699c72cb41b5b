// Global allocation functions that refuse large requests on demand (linked into one test program).
#pragma once

#include <cstddef>

namespace qvtest {

// Every allocation of at least size bytes throws std::bad_alloc from now on; SIZE_MAX ends it.
void refuseAllocationsFrom(size_t size);

}  // namespace qvtest
