// The module for the benchmarks, loaded once through the protocol's client
// (refhost/client) as the host loads it: its start-up trace kept out of the
// output, and the host's blocks made as a real host makes them
// (refhost_guard_blocks(0): pools, no test set). Exits the process when the
// module cannot be loaded.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "refhost/client/client.h"
#include "refhost/refhost_control.h"

namespace bench {

inline const client::Module& LoadedModule() {
  static const client::Module module = [] {
    refhost_trace_capture(1);
    refhost_guard_blocks(0);
    client::Module loaded = client::LoadModule(TN_MAP_MODULE_PATH);
    if (!loaded.loaded() || loaded.autoload_result != 1) {
      std::fprintf(stderr, "cannot load the module: %s\n",
                   loaded.reason.empty() ? "no ek_autoload, or it did not register both types" : loaded.reason.c_str());
      std::exit(1);
    }
    refhost_trace_clear();
    return loaded;
  }();
  return module;
}

// An object made through callback; a refused OP_CREATE aborts.
inline client::Object Made(ObjectCallback callback) {
  client::Object object(callback);
  if (!object.alive()) std::abort();
  return object;
}

}  // namespace bench
