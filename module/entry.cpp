// The module's exported entry point: registers the two object types.
#include "host/tn_obj.h"
#include "host/protocol.h"
#include "module/callbacks.h"

// Called by the host once the module is loaded. Registers OBJ_CONTAINER, then
// OBJ_MAP, and answers 1; the registrations' results are not looked at.
// Without the Windows class library there is no chain of extension libraries
// to join, so registering is all there is to do.
extern "C" __attribute__((visibility("default"))) int ek_autoload(void) {
  obj_register_type(OBJ_CONTAINER, TN_TEXT("OBJ_CONTAINER"), CnCallback);
  obj_register_type(OBJ_MAP, TN_TEXT("OBJ_MAP"), MapCallback);
  return 1;
}
