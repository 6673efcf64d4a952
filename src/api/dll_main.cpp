// The DLL's entry routine. The runtime's own entry point has set everything
// up by the time it calls this; the slot table is static and zero at load,
// and nothing is torn down at unload.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
