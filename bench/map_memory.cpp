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
// The module is loaded and driven as the host does it, through the protocol's
// client (bench/load_module.h), with the host's blocks made as in the other
// benchmarks (refhost_guard_blocks(0): pools, no test set).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/load_module.h"
#include "bench/process_memory.h"
#include "host/protocol.h"
#include "refhost/client/client.h"

namespace {

using bench::ResetPeak;
using bench::StatusBytes;

client::HostValue Value(client::HostValue value) {
  if (!value.made()) std::abort();
  return value;
}

// MAP_SAVE / MAP_LOAD of map with a path; exits unless 1.
void File(client::Object& map, int32_t member, const char* path) {
  const client::HostValue file = Value(client::HostValue::Text(path));
  client::Arguments arguments{&file};
  if (map.Call(member, arguments).result != 1) {
    std::fprintf(stderr, "map_memory: file member %d failed on %s\n", member, path);
    std::exit(1);
  }
}

int Save(long long n, const char* path) {
  client::Object map = bench::Made(bench::LoadedModule().map);
  for (long long i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%07lld", i);
    const client::HostValue key_value = Value(client::HostValue::Text(key));
    const client::HostValue value = Value(client::HostValue::Number(static_cast<double>(i) + 0.25));
    client::Arguments arguments{&key_value, &value};
    if (map.Call(MAP_SET, arguments).result != 1) std::abort();
  }
  File(map, MAP_SAVE, path);
  return 0;
}

int Load(const char* path) {
  client::Object map = bench::Made(bench::LoadedModule().map);
  const int64_t before = StatusBytes("VmRSS:");
  ResetPeak();
  File(map, MAP_LOAD, path);
  const int64_t after = StatusBytes("VmRSS:");
  const int64_t peak = StatusBytes("VmHWM:");
  const double entries = map.Get(MAP_COUNT).Number().value_or(-1);
  std::printf("{\"entries\": %.0f, \"rss_bytes\": %lld, \"peak_bytes\": %lld}\n", entries,
              static_cast<long long>(after - before), static_cast<long long>(peak - before));
  std::fflush(stdout);
  std::_Exit(0);  // the process ends with the Map: its release is not measured
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "save") == 0) return Save(std::atoll(argv[2]), argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return Load(argv[2]);
  std::fprintf(stderr, "usage: map_memory save N FILE | map_memory load FILE\n");
  return 2;
}
