// The module driven as the host drives it (loaded from its shared library,
// ek_autoload, the callbacks from the registry, real files), beside the
// references it is judged against in the same run: raw stdio of the same
// bytes, the same allocations in plain C++, and std::unordered_map.
//
// Names: matrix/* (one 256 MiB real matrix), container/OP/N, map/OP/N (N
// values or keys; items_per_second is per value or key), ref/* (references),
// peak/* (peak memory of a save or load, measured in a child process).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "module/host/tn_sl.h"
#include "module/host/tn_xlib.h"
#include "module/protocol.h"
#include "refhost/refhost_control.h"
#include "values/value.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMatrixRows = 4096;
constexpr int kMatrixCols = 8192;  // 2^25 doubles: 256 MiB
constexpr size_t kMatrixBytes = size_t{kMatrixRows} * kMatrixCols * sizeof(double);
constexpr size_t kHugePage = size_t{2} << 20;

std::filesystem::path WorkDir() {
  const char* dir = std::getenv("TN_MAP_BENCH_DIR");
  std::filesystem::path path = dir ? dir : std::filesystem::temp_directory_path() / "tn_map_bench";
  std::filesystem::create_directories(path);
  return path;
}

std::string FilePath(const std::string& name) { return (WorkDir() / name).string(); }

// ---- the module, loaded as the host loads it ----

struct Module {
  ObjectCallback container = nullptr;
  ObjectCallback map = nullptr;
};

const Module& Loaded() {
  static const Module module = [] {
    refhost_trace_capture(1);  // the start-up trace stays out of the output
    refhost_guard_blocks(0);   // the host's blocks as a real host makes them: no test set
    void* library = dlopen(TN_MAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
      std::exit(1);
    }
    auto autoload = reinterpret_cast<int (*)()>(dlsym(library, "ek_autoload"));
    if (!autoload || autoload() != 1) std::exit(1);
    refhost_trace_clear();
    return Module{refhost_callback_for(OBJ_CONTAINER), refhost_callback_for(OBJ_MAP)};
  }();
  return module;
}

// ---- host values and calls ----

// An argument array of the host's: position 0 unused, argument i at i.
struct Args {
  ScriptValue slots[3]{};
  int32_t count = 0;
  ScriptValue& operator[](int i) { return slots[i]; }
};

int64_t Invoke(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args) {
  CallStatus status{0, args.count};
  return cb(instance, op, member, args.slots, &status);
}

ScriptValue Real(int rows, int cols, double fill) {
  ScriptValue v{};
  v.type = VALUE_REAL_MATRIX;
  if (!ek_alloc_matrix(&v.matrix, rows, cols)) std::abort();
  auto* x = reinterpret_cast<double*>(FirstElement(v.matrix, kRealElementSize));
  std::fill(x, x + ElementCount(v.matrix), fill);
  return v;
}

double& RealAt(ScriptValue& v, size_t i) {
  return reinterpret_cast<double*>(FirstElement(v.matrix, kRealElementSize))[i];
}

ScriptValue String(const std::string& utf8) {
  ScriptValue v{};
  v.type = VALUE_STRING_MATRIX;
  if (!ek_alloc_string_matrix(&v.matrix, 1, 1)) std::abort();
  tn_char* text = x_utf8_to_utf16(utf8.c_str());
  *reinterpret_cast<x_buf**>(FirstElement(v.matrix, kStringElementSize)) = x_buf_str(text);
  x_free(text);
  return v;
}

void Free(ScriptValue& v) {
  if (v.type == VALUE_REAL_MATRIX) ek_free_matrix(&v.matrix);
  if (v.type == VALUE_STRING_MATRIX) ek_free_string_matrix(&v.matrix);
  v = ScriptValue{};
}

// Keys of one width, so a key argument's text can be rewritten in place:
// "key" and 8 digits, 11 code units. The peers use the same keys.
constexpr size_t kKeyDigits = 8;
std::string KeyText(size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "key%08zu", i);
  return text;
}

// A key argument whose text is rewritten for each key.
struct KeyArgument {
  ScriptValue value = String(KeyText(0));
  ~KeyArgument() { Free(value); }
  ScriptValue& Set(size_t i) {
    auto* buf = *reinterpret_cast<x_buf**>(FirstElement(value.matrix, kStringElementSize));
    auto* units = const_cast<tn_char*>(XBufText(buf)) + 3;
    for (size_t d = kKeyDigits; d-- > 0; i /= 10) units[d] = static_cast<tn_char>(u'0' + i % 10);
    return value;
  }
};

// A Container or Map: OP_CREATE, and OP_DESTROY at the end.
class Object {
 public:
  explicit Object(ObjectCallback cb) : cb_(cb) {
    Args none;
    handle_ = static_cast<int>(Invoke(cb_, nullptr, OP_CREATE, 0, none));
    instance_ = refhost_instance_for(handle_);
    if (!instance_) std::abort();
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() {
    Args args;
    args[1] = Real(1, 1, handle_);
    args.count = 1;
    Invoke(cb_, instance_, OP_DESTROY, 0, args);
    Free(args[1]);
  }
  int64_t Get(int32_t member, Args& args) { return Invoke(cb_, instance_, OP_GET, member, args); }
  int64_t Do(int32_t member, Args& args) { return Invoke(cb_, instance_, OP_CALL, member, args); }
  // CN_SAVE / CN_LOAD / MAP_SAVE / MAP_LOAD with a path; aborts unless 1.
  void File(int32_t member, const std::string& path) {
    Args args;
    args[1] = String(path);
    args.count = 1;
    if (Do(member, args) != 1) {
      std::fprintf(stderr, "file member %d failed on %s\n", member, path.c_str());
      std::abort();
    }
    Free(args[1]);
  }

 private:
  ObjectCallback cb_;
  int handle_ = 0;
  void* instance_ = nullptr;
};

void ReleaseResult(int64_t result) { refhost_release_result(reinterpret_cast<void*>(static_cast<intptr_t>(result))); }

// A Container of n real 1x1 values: i + 0.25 for i from 0.
std::unique_ptr<Object> ScalarContainer(size_t n) {
  auto container = std::make_unique<Object>(Loaded().container);
  Args args;
  args[1] = Real(1, 1, 0);
  args.count = 1;
  for (size_t i = 0; i < n; ++i) {
    RealAt(args[1], 0) = static_cast<double>(i) + 0.25;
    container->Do(CN_APPEND, args);
  }
  Free(args[1]);
  return container;
}

// A Map of n keys (KeyText(i)) to the real 1x1 value i + 0.25.
std::unique_ptr<Object> ScalarMap(size_t n) {
  auto map = std::make_unique<Object>(Loaded().map);
  KeyArgument key;
  Args args;
  args[2] = Real(1, 1, 0);
  args.count = 2;
  for (size_t i = 0; i < n; ++i) {
    args[1] = key.Set(i);
    RealAt(args[2], 0) = static_cast<double>(i) + 0.25;
    map->Do(MAP_SET, args);
  }
  Free(args[2]);
  return map;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One sized object, kept between iterations of the benchmarks that only read
// it (or change values in place).
template <typename Make>
Object& Cached(std::unique_ptr<Object>& cache, size_t& cached_n, size_t n, Make make) {
  if (!cache || cached_n != n) {
    cache.reset();
    cache = make(n);
    cached_n = n;
  }
  return *cache;
}
std::unique_ptr<Object> g_container;
size_t g_container_n = 0;
std::unique_ptr<Object> g_map;
size_t g_map_n = 0;

std::vector<size_t> Shuffled(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  return order;
}

// The sized benchmarks' first iteration warms up: it is not timed, so every
// size is measured with memory the process has used before (at 10^7 the one
// measured run would otherwise pay for first touching a gigabyte).
void Timed(benchmark::State& state, Clock::time_point start, bool& warmed) {
  state.SetIterationTime(warmed ? Seconds(start) : 0.0);
  warmed = true;
}
void Items(benchmark::State& state, size_t n) {
  state.SetItemsProcessed((state.iterations() - 1) * static_cast<int64_t>(n));
}

// The sized saves write a new file each time: truncating one that has data
// makes the file system write it back on close, ~0.2 ms that would swamp
// small saves (the peers' dumps do the same).
void RemoveUntimed(const std::string& path) { std::filesystem::remove(path); }

// ---- container/OP/N ----

void ContainerAppend(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Args args;
  args[1] = Real(1, 1, 0.25);
  args.count = 1;
  bool warmed = false;
  for (auto _ : state) {
    Object container(Loaded().container);
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) container.Do(CN_APPEND, args);
    Timed(state, start, warmed);
  }
  Free(args[1]);
  Items(state, n);
}

void ContainerItem(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Object& container = Cached(g_container, g_container_n, n, ScalarContainer);
  Args args;
  args[1] = Real(1, 1, 0);
  args.count = 1;
  bool warmed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t i = 1; i <= n; ++i) {
      RealAt(args[1], 0) = static_cast<double>(i);
      ReleaseResult(container.Get(CN_ITEM, args));  // the host takes the copy and frees it
    }
    Timed(state, start, warmed);
  }
  Free(args[1]);
  Items(state, n);
}

void ContainerSet(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Object& container = Cached(g_container, g_container_n, n, ScalarContainer);
  Args args;
  args[1] = Real(1, 1, 0);
  args[2] = Real(1, 1, 0.5);
  args.count = 2;
  bool warmed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t i = 1; i <= n; ++i) {
      RealAt(args[1], 0) = static_cast<double>(i);
      container.Do(CN_SET, args);
    }
    Timed(state, start, warmed);
  }
  Free(args[1]);
  Free(args[2]);
  Items(state, n);
}

// One kind of collection for the save and load benchmarks: its cached
// collection of n scalars, its type's callback, members and file names.
struct Collection {
  std::unique_ptr<Object>& cache;
  size_t& cached_n;
  std::unique_ptr<Object> (*make)(size_t);
  ObjectCallback callback;
  int32_t save;
  int32_t load;
  const char* name;
};

Collection ContainerKind() {
  return {g_container, g_container_n, ScalarContainer, Loaded().container, CN_SAVE, CN_LOAD, "container"};
}
Collection MapKind() { return {g_map, g_map_n, ScalarMap, Loaded().map, MAP_SAVE, MAP_LOAD, "map"}; }

// Saves a collection of n scalars, to a new file each time.
void SaveBench(benchmark::State& state, const Collection& kind) {
  const auto n = static_cast<size_t>(state.range(0));
  Object& collection = Cached(kind.cache, kind.cached_n, n, kind.make);
  const std::string path = FilePath(std::string(kind.name) + "-" + std::to_string(n) + ".tnv");
  bool warmed = false;
  for (auto _ : state) {
    RemoveUntimed(path);
    const auto start = Clock::now();
    collection.File(kind.save, path);
    Timed(state, start, warmed);
  }
  Items(state, n);
}

// Loads the file of n scalars into a new collection each time.
void LoadBench(benchmark::State& state, const Collection& kind) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::string path = FilePath(std::string(kind.name) + "-" + std::to_string(n) + ".tnv");
  Cached(kind.cache, kind.cached_n, n, kind.make).File(kind.save, path);
  kind.cache.reset();
  bool warmed = false;
  for (auto _ : state) {
    Object collection(kind.callback);
    const auto start = Clock::now();
    collection.File(kind.load, path);
    Timed(state, start, warmed);
  }
  Items(state, n);
}

void ContainerSave(benchmark::State& state) { SaveBench(state, ContainerKind()); }
void ContainerLoad(benchmark::State& state) { LoadBench(state, ContainerKind()); }

// ---- map/OP/N ----

void MapSet(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  KeyArgument key;
  Args args;
  args[2] = Real(1, 1, 0.25);
  args.count = 2;
  bool warmed = false;
  for (auto _ : state) {
    Object map(Loaded().map);
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      args[1] = key.Set(i);
      map.Do(MAP_SET, args);
    }
    Timed(state, start, warmed);
  }
  Free(args[2]);
  Items(state, n);
}

void MapLookup(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Object& map = Cached(g_map, g_map_n, n, ScalarMap);
  const std::vector<size_t> order = Shuffled(n);
  KeyArgument key;
  Args args;
  args.count = 1;
  bool warmed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t i : order) {
      args[1] = key.Set(i);
      ReleaseResult(map.Get(MAP_LOOKUP, args));
    }
    Timed(state, start, warmed);
  }
  Items(state, n);
}

void MapSave(benchmark::State& state) { SaveBench(state, MapKind()); }
void MapLoad(benchmark::State& state) { LoadBench(state, MapKind()); }

// ---- references: the same allocations and lookups in plain C++ ----

// n records of 56 bytes and n storages of 16 bytes, malloc'd and appended to a
// vector: what a load of n real 1x1 values must allocate.
void RefRecordsVector(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  bool warmed = false;
  for (auto _ : state) {
    std::vector<void*> records;
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      auto* record = static_cast<ScriptValue*>(std::malloc(sizeof(ScriptValue)));
      record->type = VALUE_REAL_MATRIX;
      record->matrix.data = std::malloc(16);
      records.push_back(record);
    }
    Timed(state, start, warmed);
    for (void* r : records) {
      std::free(static_cast<ScriptValue*>(r)->matrix.data);
      std::free(r);
    }
  }
  Items(state, n);
}

std::vector<std::u16string> U16Keys(size_t n) {
  std::vector<std::u16string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = KeyText(i);
    keys.emplace_back(k.begin(), k.end());
  }
  return keys;
}

void RefUnorderedMapInsert(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<std::u16string> keys = U16Keys(n);
  bool warmed = false;
  for (auto _ : state) {
    std::unordered_map<std::u16string, void*> map;
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) map.emplace(keys[i], &map);
    Timed(state, start, warmed);
  }
  Items(state, n);
}

void RefUnorderedMapFind(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<std::u16string> keys = U16Keys(n);
  std::unordered_map<std::u16string, void*> map;
  for (size_t i = 0; i < n; ++i) map.emplace(keys[i], &map);
  const std::vector<size_t> order = Shuffled(n);
  bool warmed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t i : order) benchmark::DoNotOptimize(map.find(keys[i]));
    Timed(state, start, warmed);
  }
  Items(state, n);
}

// ---- matrix/*: one 256 MiB real matrix ----

// The raw references' buffer, on huge pages as numpy's arrays are: the
// fastest the machine moves these bytes.
double* WarmData() {
  static double* data = [] {
    auto* d = static_cast<double*>(std::aligned_alloc(kHugePage, kMatrixBytes));
    madvise(d, kMatrixBytes, MADV_HUGEPAGE);
    std::mt19937_64 random(1);
    for (size_t i = 0; i < kMatrixBytes / sizeof(double); ++i) d[i] = static_cast<double>(random() >> 11) * 0x1.0p-53;
    return d;
  }();
  return data;
}

void RawFwrite(benchmark::State& state) {
  const double* data = WarmData();
  const std::string path = FilePath("raw.bin");
  for (auto _ : state) {
    const auto start = Clock::now();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, kMatrixBytes, f) != kMatrixBytes || std::fclose(f) != 0) std::abort();
    state.SetIterationTime(Seconds(start));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMatrixBytes));
}

void RawFread(benchmark::State& state, bool fresh) {
  double* warm = WarmData();
  const std::string path = FilePath("raw.bin");
  for (auto _ : state) {
    void* fresh_buffer = fresh ? std::malloc(kMatrixBytes) : nullptr;
    void* buffer = fresh ? fresh_buffer : warm;
    const auto start = Clock::now();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(buffer, 1, kMatrixBytes, f) != kMatrixBytes) std::abort();
    std::fclose(f);
    state.SetIterationTime(Seconds(start));
    std::free(fresh_buffer);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMatrixBytes));
}

// A Container holding one copy of the 256 MiB matrix.
std::unique_ptr<Object> MatrixContainer() {
  auto container = std::make_unique<Object>(Loaded().container);
  Args args;
  args[1] = Real(kMatrixRows, kMatrixCols, 0);
  std::memcpy(FirstElement(args[1].matrix, kRealElementSize), WarmData(), kMatrixBytes);
  args.count = 1;
  container->Do(CN_APPEND, args);
  Free(args[1]);
  return container;
}

void MatrixSave(benchmark::State& state) {
  std::unique_ptr<Object> container = MatrixContainer();
  const std::string path = FilePath("matrix.tnv");
  for (auto _ : state) {
    const auto start = Clock::now();
    container->File(CN_SAVE, path);
    state.SetIterationTime(Seconds(start));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMatrixBytes));
}

void MatrixLoad(benchmark::State& state) {
  const std::string path = FilePath("matrix.tnv");
  MatrixContainer()->File(CN_SAVE, path);
  for (auto _ : state) {
    Object container(Loaded().container);
    const auto start = Clock::now();
    container.File(CN_LOAD, path);
    state.SetIterationTime(Seconds(start));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMatrixBytes));
}

// ---- peak/*: peak memory of a save or load, in a child process ----

// VmRSS or VmHWM of this process, in bytes.
int64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field) + 1)) * 1024;
  return -1;
}

// Resets VmHWM to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs a save or load of the 256 MiB matrix in a fresh child and reports the
// peak resident growth over the child's resident size before the matrix
// existed: the matrix itself, plus whatever else the operation held.
void PeakMemory(benchmark::State& state, bool save) {
  const std::string path = FilePath("matrix.tnv");
  int64_t growth = 0;
  for (auto _ : state) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
      (void)Loaded();
      const int64_t before = StatusBytes("VmRSS:");
      std::unique_ptr<Object> container;
      if (save) {
        container = MatrixContainer();  // its argument's storage is released again
        ResetPeak();
        container->File(CN_SAVE, path);
      } else {
        container = std::make_unique<Object>(Loaded().container);
        ResetPeak();
        container->File(CN_LOAD, path);
      }
      const int64_t result = StatusBytes("VmHWM:") - before;
      if (write(pipe_ends[1], &result, sizeof result) != sizeof result) _exit(1);
      _exit(0);
    }
    close(pipe_ends[1]);
    if (read(pipe_ends[0], &growth, sizeof growth) != sizeof growth) std::abort();
    close(pipe_ends[0]);
    waitpid(child, nullptr, 0);
  }
  state.counters["peak_bytes"] = static_cast<double>(growth);
  state.counters["matrix_bytes"] = static_cast<double>(kMatrixBytes);
}

void Register() {
  auto matrix = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
  };
  matrix("matrix/raw_fwrite", RawFwrite);
  matrix("matrix/cn_save", MatrixSave);
  matrix("matrix/raw_fread_warm", [](benchmark::State& s) { RawFread(s, false); });
  matrix("matrix/raw_fread_fresh", [](benchmark::State& s) { RawFread(s, true); });
  matrix("matrix/cn_load", MatrixLoad);
  benchmark::RegisterBenchmark("peak/cn_save", [](benchmark::State& s) { PeakMemory(s, true); })->Iterations(1);
  benchmark::RegisterBenchmark("peak/cn_load", [](benchmark::State& s) { PeakMemory(s, false); })->Iterations(1);

  // Sized benchmarks: the reference ones at 10^6 (the goals' size), the
  // module's from 10^3 to 10^7 (the scaling plot). About 2 million items per
  // measurement after one warm-up; 3 repetitions, 1 at 10^7.
  const char* max_env = std::getenv("TN_MAP_BENCH_MAX_N");
  const int64_t max_n = max_env ? std::atoll(max_env) : 10'000'000;
  auto sized = [&](std::string name, auto fn, std::vector<int64_t> sizes) {
    for (int64_t n : sizes) {
      if (n > max_n) continue;
      benchmark::RegisterBenchmark(name.c_str(), fn)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(std::max<int64_t>(1, 2'000'000 / n) + 1)  // + the warm-up
          ->Repetitions(n >= 10'000'000 ? 1 : 3)
          ->Unit(benchmark::kMillisecond);
    }
  };
  const std::vector<int64_t> scale = {1'000, 10'000, 100'000, 1'000'000, 10'000'000};
  const std::vector<int64_t> goal = {1'000'000};
  sized("ref/records_vector", RefRecordsVector, goal);
  sized("ref/unordered_map_insert", RefUnorderedMapInsert, goal);
  sized("ref/unordered_map_find", RefUnorderedMapFind, goal);
  // Each group first builds what the next ones read.
  sized("container/append", ContainerAppend, scale);
  for (int64_t n : scale) {
    sized("container/item", ContainerItem, {n});
    sized("container/set", ContainerSet, {n});
    sized("container/save", ContainerSave, {n});
    sized("container/load", ContainerLoad, {n});
  }
  sized("map/set", MapSet, scale);
  for (int64_t n : scale) {
    sized("map/lookup", MapLookup, {n});
    sized("map/save", MapSave, {n});
    sized("map/load", MapLoad, {n});
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)Loaded();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
