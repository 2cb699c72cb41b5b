// The host's memory manager: hands out blocks to the component, records what was asked for and
// can be told to refuse.  The host owns every block it hands out; the destructor frees those the
// component has not given back.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "HostInterface.h"

namespace qvhost {

class MemoryManager final : public IMemoryManager {
public:
    MemoryManager() = default;
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;
#if defined(_WIN32)
    ~MemoryManager();
    // The host's single destructor slot: destroys, frees the object when bit 0 is set.
    void* ADDIN_API deletingDestructor(unsigned int flags) override;
#else
    ~MemoryManager() override;
#endif

    // Allocates ulCountByte bytes (malloc) into *pMemory and answers true; when refusing, leaves
    // *pMemory as it is and answers false.  Every request is recorded, refused ones too.
    bool ADDIN_API AllocMemory(void** pMemory, unsigned long ulCountByte) override;
    // Frees a block handed out by this manager and sets *pMemory to null; a pointer it did not
    // hand out is counted (foreignFrees) and left alone.
    void ADDIN_API FreeMemory(void** pMemory) override;

    // Every requested size, in the order of the requests, refused ones included.
    std::vector<unsigned long> requests() const;
    // Blocks handed out so far (freed ones included).
    std::size_t allocations() const;
    // Requests that were refused.
    std::size_t refusals() const;
    // Requests whose variable was not null on entry (the component must preset it to null).
    std::size_t nonNullRequests() const;
    // FreeMemory calls on own blocks, and on pointers that were not its own.
    std::size_t frees() const;
    std::size_t foreignFrees() const;
    // Blocks handed out and not freed.
    std::size_t outstanding() const;
    // Whether p is the start of an outstanding block, and that block's requested size (0 if not).
    bool owns(const void* p) const;
    std::size_t blockSize(const void* p) const;

    // Refuse every request from now on (true), or stop refusing (false; also ends refuseAfter).
    void refuseAll(bool refuse);
    // The next n requests succeed, every later one is refused (until refuseAll(false)).
    void refuseAfter(std::size_t n);
    // Forget the recorded requests and counters (outstanding blocks stay owned).
    void clearRecord();

private:
    bool refusing() const;
    template <class T>
    T locked(const T& field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return field;
    }

    mutable std::mutex mutex_;
    std::map<const void*, std::size_t> blocks_;
    std::vector<unsigned long> requests_;
    std::size_t allocations_ = 0;
    std::size_t refusals_ = 0;
    std::size_t nonNullRequests_ = 0;
    std::size_t frees_ = 0;
    std::size_t foreignFrees_ = 0;
    bool refuseAll_ = false;
    bool limited_ = false;
    std::size_t remaining_ = 0;
};

}  // namespace qvhost
