// Loads the module as the host loads it, for the benchmarks: dlopen and
// ek_autoload, its start-up trace kept out of the output, and the host's
// blocks made as a real host makes them (refhost_guard_blocks(0): pools, no
// test set). Exits the process when the module cannot be loaded.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "refhost/refhost_control.h"

namespace bench {

inline void LoadModuleOrExit() {
  refhost_trace_capture(1);
  refhost_guard_blocks(0);
  void* library = dlopen(TN_MAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
    std::exit(1);
  }
  auto autoload = reinterpret_cast<int (*)()>(dlsym(library, "ek_autoload"));
  if (!autoload || autoload() != 1) std::exit(1);
  refhost_trace_clear();
}

}  // namespace bench
