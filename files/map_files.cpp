#include "files/map_files.h"

// Not built yet: both members answer 0.
int64_t MapSaveMember(ValueMap&, const ScriptValue*, CallStatus*) { return 0; }
int64_t MapLoadMember(ValueMap&, const ScriptValue*, CallStatus*) { return 0; }
