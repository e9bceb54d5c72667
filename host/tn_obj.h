// tn_obj: the host's object registry, as the module uses it. Imported by
// ordinal on Windows: obj_register_type 3, obj_new_handle 2, obj_free_handle 6.
#pragma once

#include <cstdint>

#include "host/tn_char.h"
#include "host/script_value.h"

// Filled in by the host for every callback.
struct CallStatus {
  int32_t error_code;      // written by a callback only when an argument test fails
  int32_t argument_count;  // read by the callback
};
static_assert(sizeof(CallStatus) == 8);

// instance: what the module gave obj_new_handle; arguments: argument i lies
// 56 * i bytes past the pointer (position 0 is never read).
typedef int64_t (*ObjectCallback)(void* instance, int32_t operation, int32_t member,
                                  ScriptValue* arguments, CallStatus* status);

extern "C" {
// From then on the registry calls callback for every object of type_id.
int obj_register_type(int type_id, const tn_char* name, ObjectCallback callback);
// A new handle for instance, 0 on failure.
int obj_new_handle(int type_id, void* instance, const tn_char* display_name);
// Hands back a handle once its instance is deleted.
int obj_free_handle(int handle);
}
