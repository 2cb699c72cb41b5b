// Calls through explicit vtable indices, the way the host's compiled code calls an interface:
// read the vtable pointer at offset 0 of the interface pointer, take entry `slot`, call it with
// the interface pointer as `this`.  Slot numbers per build: namespace host_slots.
#pragma once

#include "HostInterface.h"

namespace qvhost {

template <class R, class... A>
R callSlot(void* interfacePtr, int slot, A... args) {
    using Fn = R(ADDIN_API*)(void*, A...);
    void* const* vtable = *static_cast<void* const* const*>(interfacePtr);
    Fn fn = reinterpret_cast<Fn>(vtable[slot]);
    return fn(interfacePtr, args...);
}

// The entry `slot` of the interface's vtable, for comparing layouts without calling.
inline void* slotEntry(const void* interfacePtr, int slot) {
    void* const* vtable = *static_cast<void* const* const*>(interfacePtr);
    return vtable[slot];
}

}  // namespace qvhost
