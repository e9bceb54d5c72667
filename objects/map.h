// The Map's members on the callback protocol (saving and loading are
// objects/map_files.cpp). Each tests its arguments in the order count, type,
// size and, at the first test that fails, writes its error code into status
// and answers 0. A member that acts answers 1 when done, 0 when not; an
// OP_GET member a result pointer the host then owns.
#pragma once

#include <cstdint>

#include "host/tn_obj.h"
#include "objects/value_map.h"

// OP_CREATE: a new, empty, registered Map; its handle, or 0 with nothing left
// of it.
int64_t MapCreate();
// OP_DESTROY: releases every value, deletes the Map and hands back the handle
// in argument 1; always 1.
int64_t MapDestroy(ValueMap* map, const ScriptValue* arguments);
int64_t MapLookup(const ValueMap& map, const ScriptValue* arguments, CallStatus* status);
int64_t MapCount(const ValueMap& map, CallStatus* status);
int64_t MapKeys(const ValueMap& map, CallStatus* status);
int64_t MapHas(const ValueMap& map, const ScriptValue* arguments, CallStatus* status);
int64_t MapSet(ValueMap& map, const ScriptValue* arguments, CallStatus* status);
int64_t MapRemove(ValueMap& map, const ScriptValue* arguments, CallStatus* status);
int64_t MapInitHash(ValueMap& map, const ScriptValue* arguments, CallStatus* status);
// MAP_SAVE and MAP_LOAD: one 1x1 string argument, the file's path. 1 when
// the whole file was written or read up to its end record.
int64_t MapSave(const ValueMap& map, const ScriptValue* arguments, CallStatus* status);
int64_t MapLoad(ValueMap& map, const ScriptValue* arguments, CallStatus* status);
