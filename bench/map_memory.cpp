// Resident memory of a loaded Map, one measurement per run (bench/map_memory.py
// pairs its runs with the Python dict's):
//
//   map_memory save N FILE   writes a Map of N keys k0000000, k0000001, ...
//                            (k and 7 digits) to the real 1x1 values i + 0.25
//   map_memory load FILE     loads FILE into a new Map and prints, as JSON, the
//                            entries, the resident growth over the process
//                            before the load (rss_bytes) and the peak growth
//                            during it (peak_bytes)
//
// The module is loaded as the host loads it, with the host's blocks made as
// in the other benchmarks (refhost_guard_blocks(0): pools, no test set).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "bench/load_module.h"
#include "bench/process_memory.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "values/value.h"

namespace {

ObjectCallback LoadedMap() {
  bench::LoadModuleOrExit();
  return refhost_callback_for(OBJ_MAP);
}

using bench::ResetPeak;
using bench::StatusBytes;

ScriptValue String(const char* ascii) {
  ScriptValue v{};
  v.type = VALUE_STRING_MATRIX;
  if (!ek_alloc_string_matrix(&v.matrix, 1, 1)) std::abort();
  tn_char text[64];
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < 64; ++i) text[i] = static_cast<tn_char>(ascii[i]);
  text[i] = 0;
  *reinterpret_cast<x_buf**>(FirstElement(v.matrix, kStringElementSize)) = x_buf_str(text);
  return v;
}

ScriptValue Real(double x) {
  ScriptValue v{};
  v.type = VALUE_REAL_MATRIX;
  if (!ek_alloc_matrix(&v.matrix, 1, 1)) std::abort();
  *reinterpret_cast<double*>(FirstElement(v.matrix, kRealElementSize)) = x;
  return v;
}

struct Map {
  ObjectCallback cb;
  void* instance;

  explicit Map(ObjectCallback callback) : cb(callback) {
    ScriptValue none[1]{};
    CallStatus status{0, 0};
    const auto handle = static_cast<int>(cb(nullptr, OP_CREATE, 0, none, &status));
    instance = refhost_instance_for(handle);
    if (!instance) std::abort();
  }
  int64_t Call(int32_t member, ScriptValue* arguments, int32_t count) {
    CallStatus status{0, count};
    return cb(instance, OP_CALL, member, arguments, &status);
  }
  void File(int32_t member, const char* path) {
    ScriptValue arguments[2]{};
    arguments[1] = String(path);
    if (Call(member, arguments, 1) != 1) {
      std::fprintf(stderr, "map_memory: file member %d failed on %s\n", member, path);
      std::exit(1);
    }
    ek_free_string_matrix(&arguments[1].matrix);
  }
};

int Save(long long n, const char* path) {
  Map map(LoadedMap());
  ScriptValue arguments[3]{};
  for (long long i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%07lld", i);
    arguments[1] = String(key);
    arguments[2] = Real(static_cast<double>(i) + 0.25);
    if (map.Call(MAP_SET, arguments, 2) != 1) std::abort();
    ek_free_string_matrix(&arguments[1].matrix);
    ek_free_matrix(&arguments[2].matrix);
  }
  map.File(MAP_SAVE, path);
  return 0;
}

int Load(const char* path) {
  Map map(LoadedMap());
  const int64_t before = StatusBytes("VmRSS:");
  ResetPeak();
  map.File(MAP_LOAD, path);
  const int64_t after = StatusBytes("VmRSS:");
  const int64_t peak = StatusBytes("VmHWM:");
  ScriptValue none[1]{};
  CallStatus status{0, 0};
  void* count = reinterpret_cast<void*>(static_cast<intptr_t>(map.cb(map.instance, OP_GET, MAP_COUNT, none, &status)));
  const double entries = *reinterpret_cast<double*>(FirstElement(RecordFromResult(count)->matrix, kRealElementSize));
  refhost_release_result(count);
  std::printf("{\"entries\": %.0f, \"rss_bytes\": %lld, \"peak_bytes\": %lld}\n", entries,
              static_cast<long long>(after - before), static_cast<long long>(peak - before));
  return 0;  // the process ends with the Map: its release is not measured
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "save") == 0) return Save(std::atoll(argv[2]), argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return Load(argv[2]);
  std::fprintf(stderr, "usage: map_memory save N FILE | map_memory load FILE\n");
  return 2;
}
