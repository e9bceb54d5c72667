// Saving and loading Containers: the CN_SAVE and CN_LOAD members.
#pragma once

#include <cstdint>

#include "host/tn_obj.h"
#include "objects/container.h"

// CN_SAVE and CN_LOAD, argument tests included: 1 when the whole file was
// written or read, else 0 (with an error code only for a failed test).
int64_t CnSaveMember(Container& container, const ScriptValue* arguments, CallStatus* status);
int64_t CnLoadMember(Container& container, const ScriptValue* arguments, CallStatus* status);
