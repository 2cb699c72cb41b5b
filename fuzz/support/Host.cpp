// Reading the texts the component hands back.
#include "Host.h"

#include "Reference.h"

namespace qvfuzz {

// Null is checked before blockSize so it never reaches the manager; otherwise the block must hold
// the units and the zero unit, e.g. 3 units need 2*3+2 = 8 bytes, and a size of 0 marks a pointer
// the manager did not hand out.
std::u16string writtenText(const qvhost::MemoryManager& mm, const tVariant& v, const char* what) {
    FUZZ_CHECK(v.vt == VTYPE_PWSTR, "%s: type code %u where a text was written", what,
               static_cast<unsigned>(v.vt));
    if (v.pwstrVal == nullptr) {
        FUZZ_CHECK(v.wstrLen == 0, "%s: null text with length %u", what, v.wstrLen);
        return std::u16string();
    }
    const size_t size = mm.blockSize(v.pwstrVal);
    FUZZ_CHECK(size != 0, "%s: text pointer is no block of the host's memory manager", what);
    FUZZ_CHECK(size == 2ull * v.wstrLen + 2, "%s: block of %zu bytes for a text of %u units", what,
               size, v.wstrLen);
    FUZZ_CHECK(v.pwstrVal[v.wstrLen] == 0, "%s: text without its zero unit", what);
    return std::u16string(v.pwstrVal, v.wstrLen);
}

std::u16string takeText(qvhost::MemoryManager& mm, tVariant& v, const char* what) {
    std::u16string text = writtenText(mm, v, what);
    // The copy is made before the free, so the returned text never points into the freed block;
    // the pointer is then nulled so the variant no longer refers to it.
    if (v.pwstrVal != nullptr) {
        void* block = v.pwstrVal;
        mm.FreeMemory(&block);
        v.pwstrVal = nullptr;
    }
    return text;
}

void checkMemoryRules(const qvhost::MemoryManager& mm) {
    FUZZ_CHECK(mm.nonNullRequests() == 0, "AllocMemory into a pointer that was not null");
    FUZZ_CHECK(mm.foreignFrees() == 0, "FreeMemory of a block the host did not hand out");
}

}  // namespace qvfuzz
