#include "files/container_files.h"

// Not built yet: both members answer 0.
int64_t CnSaveMember(Container&, const ScriptValue*, CallStatus*) { return 0; }
int64_t CnLoadMember(Container&, const ScriptValue*, CallStatus*) { return 0; }
