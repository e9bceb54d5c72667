// Attachment to the process on Windows: the DLL entry point. Without the
// Windows class library there is no extension-module record to initialise,
// so the start-up trace is all there is to do.
#include <windows.h>

#include "host/tn_xlib.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) x_debug_trace(TN_TEXT("tn_map.dll Initializing!"));
  return TRUE;  // for every reason; nothing is done on detach
}
