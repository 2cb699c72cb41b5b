/*
 * Serves a component's calls to allocate and free memory, and records every request for tests to
 * inspect. Each block comes from malloc and is kept in blocks_ with its requested size. FreeMemory
 * releases only blocks it finds there and counts any other pointer as foreign. refuseAll and
 * refuseAfter make AllocMemory fail on demand. One mutex guards all state, and the destructor
 * frees whatever blocks remain.
 */
#include "qvhost/MemoryManager.h"

#include "Platform.h"

#include <cstdlib>

namespace qvhost {

// Frees every block still outstanding at destruction.
MemoryManager::~MemoryManager() {
    for (auto& block : blocks_) std::free(const_cast<void*>(block.first));
}

#if defined(_WIN32)
// The Windows host's deleting-destructor slot, passed on to hostDeletingDestructor.
void* ADDIN_API MemoryManager::deletingDestructor(unsigned int flags) {
    return hostDeletingDestructor(this, flags);
}
#endif

// After refuseAfter(2), the first two allocations succeed and the third is refused.
bool MemoryManager::refusing() const {
    return refuseAll_ || (limited_ && remaining_ == 0);
}

bool ADDIN_API MemoryManager::AllocMemory(void** pMemory, unsigned long ulCountByte) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(ulCountByte);
    // Recorded before the refusal check, so requests and nonNullRequests include refused calls.
    if (pMemory && *pMemory) ++nonNullRequests_;
    if (!pMemory || refusing()) {
        ++refusals_;
        return false;
    }
    // The exact size, so that a write past the requested end is an overflow for the sanitizer.
    void* block = std::malloc(ulCountByte ? ulCountByte : 1);
    // A zero-byte request still gets a 1-byte block and a non-null pointer, while its recorded
    // size stays 0.
    if (!block) {
        ++refusals_;
        return false;
    }
    // Only successful allocations use up the limit.
    if (limited_) --remaining_;
    blocks_[block] = ulCountByte;
    ++allocations_;
    *pMemory = block;
    return true;
}

void ADDIN_API MemoryManager::FreeMemory(void** pMemory) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null argument or a null pointer behind it is ignored and counted nowhere.
    if (!pMemory || !*pMemory) return;
    auto it = blocks_.find(*pMemory);
    // A pointer not handed out by this manager, or one already freed, is counted and left alone,
    // so a double free shows up as a foreign free.
    if (it == blocks_.end()) {
        ++foreignFrees_;
        return;
    }
    std::free(*pMemory);
    blocks_.erase(it);
    ++frees_;
    *pMemory = nullptr;
}

std::vector<unsigned long> MemoryManager::requests() const { return locked(requests_); }
std::size_t MemoryManager::allocations() const { return locked(allocations_); }
std::size_t MemoryManager::refusals() const { return locked(refusals_); }
std::size_t MemoryManager::nonNullRequests() const { return locked(nonNullRequests_); }
std::size_t MemoryManager::frees() const { return locked(frees_); }
std::size_t MemoryManager::foreignFrees() const { return locked(foreignFrees_); }
std::size_t MemoryManager::outstanding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
}

bool MemoryManager::owns(const void* p) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.count(p) != 0;
}

// Answers 0 both for an unknown pointer and for a zero-byte block; owns tells the two apart.
std::size_t MemoryManager::blockSize(const void* p) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(p);
    return it == blocks_.end() ? 0 : it->second;
}

// Turning refusal off also drops any refuseAfter limit. Turning it on leaves the limit flag as it
// was.
void MemoryManager::refuseAll(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseAll_ = refuse;
    if (!refuse) limited_ = false;
}

// Replaces refuseAll. n = 0 refuses the very next request.
void MemoryManager::refuseAfter(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseAll_ = false;
    limited_ = true;
    remaining_ = n;
}

// Resets the counters and the request list but keeps blocks_, so outstanding and owns still
// reflect live blocks.
void MemoryManager::clearRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    allocations_ = refusals_ = nonNullRequests_ = frees_ = foreignFrees_ = 0;
}

}  // namespace qvhost
