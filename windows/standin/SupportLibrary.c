/* Stand-in for one of the bridge's two support libraries: a DLL that loads and does nothing. The
   text names which of the two it stands for, so that the two embedded files differ. */
#include <windows.h>

__declspec(dllexport) const char qvStandInName[] = QV_STANDIN_NAME;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}
