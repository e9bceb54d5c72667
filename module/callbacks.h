// The two object types' callbacks: every call of the host reaches the
// module through one of them.
#pragma once

#include <cstdint>

#include "host/tn_obj.h"

// The ObjectCallbacks of OBJ_CONTAINER and OBJ_MAP: route the call by
// operation and member. An unknown operation or member answers 0. No
// exception leaves them: one that reaches the edge answers 0, and the
// members leave the object usable.
int64_t CnCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                   CallStatus* status);
int64_t MapCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                    CallStatus* status);
