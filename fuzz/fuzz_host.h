// What every fuzz target shares: the reference host set up as a real host
// would be (an allocation ceiling), the input written to a file of this
// process's own, callbacks driven as the host drives them (through the
// protocol's client, refhost/client), and the check after each input that
// nothing is left: no live host allocation of any kind, every handle closed
// once. A breach aborts, which libFuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include "host/protocol.h"
#include "refhost/client/client.h"
#include "refhost/refhost_control.h"

namespace fuzz {

// A single allocation above this is refused, as a real host refuses one.
constexpr size_t kAllocationCeiling = size_t{64} << 20;

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Once per process.
inline void Initialize() {
  refhost_allocation_ceiling(kAllocationCeiling);
  refhost_trace_capture(1);
}

// A path of this process's own in TMPDIR (or /tmp): name plus the pid.
inline std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  return path + "/tn_map_fuzz_" + std::to_string(getpid()) + "_" + name;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr, "cannot write the input file");
  Check(size == 0 || std::fwrite(data, 1, size, file) == size, "cannot write the input file");
  std::fclose(file);
}

// A 1x1 string or real argument in host storage (client::HostValue),
// released at scope end; a refusal aborts.
inline client::HostValue String(const std::string& text) {
  client::HostValue value = client::HostValue::Text(text.c_str());
  Check(value.made(), "no string argument");
  return value;
}

inline client::HostValue Number(double x) {
  client::HostValue value = client::HostValue::Number(x);
  Check(value.made(), "no real argument");
  return value;
}

// An object made through callback (client::Object: destroyed at scope end);
// a refused OP_CREATE aborts.
inline client::Object Made(ObjectCallback callback) {
  client::Object object(callback);
  Check(object.alive(), "OP_CREATE failed");
  return object;
}

// The number an OP_GET count member (CN_COUNT, MAP_COUNT) answers.
inline int64_t CountOf(client::Object& object, int32_t member) {
  const std::optional<double> count = object.Get(member).Number();
  Check(count.has_value(), "the count member gave nothing");
  return static_cast<int64_t>(*count);
}

// Before an input: counters from zero, no fault armed.
inline void Begin() { refhost_reset_counters(); }

// The Container targets' round: the file at in loaded into a Container (its
// callback); one that loaded is saved to out, and what it saved must load
// again into the same number of values.
inline void ContainerRound(ObjectCallback container_callback, const std::string& in, const std::string& out) {
  client::HostValue in_path = String(in);
  client::HostValue out_path = String(out);
  client::Arguments load{&in_path};
  client::Arguments save{&out_path};
  client::Object container = Made(container_callback);
  container.Call(CN_LOAD, load);
  const int64_t count = CountOf(container, CN_COUNT);
  if (container.Call(CN_SAVE, save).result == 1) {
    client::Object again = Made(container_callback);
    Check(again.Call(CN_LOAD, save).result == 1, "a saved Container does not load");
    Check(CountOf(again, CN_COUNT) == count, "a saved Container loads another number of values");
  }
}

// After an input, once every object is gone.
inline void End() {
  Check(refhost_files_opened() == refhost_files_closed(), "a handle was not closed");
  Check(refhost_bad_closes() == 0, "a handle was closed twice, or one that was never open");
  Check(refhost_live_total() == 0, "host allocations left live");
  refhost_registry_reset();
  refhost_trace_clear();
}

}  // namespace fuzz
