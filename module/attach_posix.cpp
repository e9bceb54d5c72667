// Attachment to the process off Windows: a load-time constructor.
#include "host/tn_xlib.h"

namespace {

// Runs when the module is loaded, after the libraries it links to.
__attribute__((constructor)) void Attach() { x_debug_trace(TN_TEXT("tn_map.dll Initializing!")); }

}  // namespace
