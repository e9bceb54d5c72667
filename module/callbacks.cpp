#include "module/callbacks.h"

#include "host/protocol.h"
#include "objects/container.h"
#include "objects/map.h"

namespace {

int64_t ContainerGet(Container& container, int32_t member, const ScriptValue* arguments, CallStatus* status) {
  switch (member) {
    case CN_ITEM: return CnItem(container, arguments, status);
    // Takes no status, so surplus arguments are ignored here, whereas MAP_COUNT insists on none.
    case CN_COUNT: return CnCount(container);
    default: return 0;
  }
}

int64_t ContainerCall(Container& container, int32_t member, const ScriptValue* arguments, CallStatus* status) {
  switch (member) {
    case CN_APPEND: return CnAppend(container, arguments, status);
    case CN_SET: return CnSet(container, arguments, status);
    case CN_INSERT: return CnInsert(container, arguments, status);
    case CN_REMOVE: return CnRemove(container, arguments, status);
    case CN_SAVE: return CnSave(container, arguments, status);
    case CN_LOAD: return CnLoad(container, arguments, status);
    default: return 0;
  }
}

int64_t MapGet(ValueMap& map, int32_t member, const ScriptValue* arguments, CallStatus* status) {
  switch (member) {
    case MAP_LOOKUP: return MapLookup(map, arguments, status);
    case MAP_COUNT: return MapCount(map, status);
    case MAP_KEYS: return MapKeys(map, status);
    case MAP_HAS: return MapHas(map, arguments, status);
    default: return 0;
  }
}

int64_t MapCall(ValueMap& map, int32_t member, const ScriptValue* arguments, CallStatus* status) {
  switch (member) {
    case MAP_SET: return MapSet(map, arguments, status);
    case MAP_REMOVE: return MapRemove(map, arguments, status);
    case MAP_SAVE: return MapSave(map, arguments, status);
    case MAP_LOAD: return MapLoad(map, arguments, status);
    case MAP_INIT_HASH: return MapInitHash(map, arguments, status);
    default: return 0;
  }
}

}  // namespace

int64_t CnCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                   CallStatus* status) {
  try {
    auto* container = static_cast<Container*>(instance);
    switch (operation) {
      // The instance is not used for creation; the new object's handle is the answer.
      case OP_CREATE: return CnCreate(arguments, status);
      // Passes the pointer, not a reference, because the member deletes the object; the instance
      // is dangling afterwards.
      case OP_DESTROY: return CnDestroy(container, arguments);
      case OP_GET: return ContainerGet(*container, member, arguments, status);
      case OP_CALL: return ContainerCall(*container, member, arguments, status);
      default: return 0;
    }
  } catch (...) {
    return 0;  // nothing may reach the host; the members leave the Container usable
  }
}

int64_t MapCallback(void* instance, int32_t operation, int32_t member, ScriptValue* arguments,
                    CallStatus* status) {
  try {
    auto* map = static_cast<ValueMap*>(instance);
    switch (operation) {
      // Arguments given at creation are ignored, whereas a new Container stores copies of them.
      case OP_CREATE: return MapCreate();
      case OP_DESTROY: return MapDestroy(map, arguments);
      case OP_GET: return MapGet(*map, member, arguments, status);
      case OP_CALL: return MapCall(*map, member, arguments, status);
      default: return 0;
    }
  } catch (...) {
    return 0;  // nothing may reach the host; the members leave the Map usable
  }
}
