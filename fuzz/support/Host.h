// The host's side of the targets that hand texts back: the test host's memory manager and
// connection object (qvhost), and the reading of what the component wrote.
#pragma once

#include <string>

#include "HostInterface.h"
#include "qvhost/MemoryManager.h"

namespace qvfuzz {

// A text the component wrote into a variant: type code 22, and either a null pointer with length 0
// (no memory came) or a block of the host's memory manager of exactly length + 1 units whose last
// unit is zero.  Fails the run otherwise.
std::u16string writtenText(const qvhost::MemoryManager& mm, const tVariant& v, const char* what);

// The same, and then the host frees the block, as it does with every text it has read.
std::u16string takeText(qvhost::MemoryManager& mm, tVariant& v, const char* what);

// The component kept the memory manager's rules: every request into a null pointer, and no free
// of a block it was not given.
void checkMemoryRules(const qvhost::MemoryManager& mm);

}  // namespace qvfuzz
