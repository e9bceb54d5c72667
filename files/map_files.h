// Saving and loading Maps: the MAP_SAVE and MAP_LOAD members.
#pragma once

#include <cstdint>

#include "host/tn_obj.h"
#include "objects/value_map.h"

// MAP_SAVE and MAP_LOAD, argument tests included: 1 when the whole file was
// written or read, else 0 (with an error code only for a failed test).
int64_t MapSaveMember(ValueMap& map, const ScriptValue* arguments, CallStatus* status);
int64_t MapLoadMember(ValueMap& map, const ScriptValue* arguments, CallStatus* status);
