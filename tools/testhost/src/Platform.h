// What the host's sources share about the platform: the Windows API (the Windows build defines
// WIN32_LEAN_AND_MEAN and NOMINMAX) and the host's single destructor slot of the Windows build.
#pragma once

#if defined(_WIN32)
#include <windows.h>

namespace qvhost {

// The deleting destructor as the Windows host calls it: destroy, free the memory when bit 0 of
// flags is set, answer the object's address.
template <class T>
void* hostDeletingDestructor(T* self, unsigned int flags) {
    if (flags & 1) {
        delete self;
    } else {
        self->~T();
    }
    return self;
}

}  // namespace qvhost
#endif
