// Replaces the global operator new and delete.  Kept in a source of its own so that no caller
// sees the malloc and free behind them.
#include "RefusingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_refuseFrom{static_cast<size_t>(-1)};
}

void qvtest::refuseAllocationsFrom(size_t size) { g_refuseFrom = size; }

void* operator new(size_t size) {
    if (size >= g_refuseFrom.load())
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
