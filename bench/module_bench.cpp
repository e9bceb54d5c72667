// The module's benchmarks, each measured in pairs with its reference: ours,
// then the reference, then (where the row has one) the floor, again and again
// (A B F A B F ...), so the machine's state of the moment (other work, the
// page cache, write-back) weighs on both sides of every pair alike. Each row
// keeps every measurement; the report judges the per-pair ratios.
//
// The module is driven as the host drives it, through the protocol's client
// (refhost/client): loaded from its shared library, ek_autoload, the
// callbacks from the registry, real files. The references
// run in this binary (std::unordered_map, the host's allocations) or in a peer
// process that takes one measurement per command (bench/peers.py for numpy
// and pickle, msgpack_peer for msgpack-c), started once, so its start-up is
// never measured. The floors run here too: aligned write() and read() of the
// same bytes on the same file system, a chain of dependent loads over a
// working set of the Map's size, the host's call of a member, and the host's
// two allocations per value.
//
// Other work on the machine only ever adds time, so each side's figure in a
// pair is its best of at least 2 runs taken in turn with the other sides' (A
// B F A B F ...), and of as many more as fit in 0.7 s (at most 9): a burst
// of other work that hits one run of a pair does not decide its ratio.
//
// Usage: module_bench OUT.rows.json WORK_DIR PYTHON PEERS_PY MSGPACK_PEER
// TN_MAP_BENCH_MAX_N=1000000 leaves out the sizes above it;
// TN_MAP_BENCH_PAIRS sets the pairs per row (7), TN_MAP_BENCH_ROUNDS the
// rounds of a scaling row (4), TN_MAP_BENCH_REPEATS the least runs per side
// in a pair (2), TN_MAP_BENCH_GROUPS the groups of rows to run (a comma list
// of matrix, peak, container, map, scaling; all of them).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/load_module.h"
#include "bench/process_memory.h"
#include "host/protocol.h"
#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "refhost/client/client.h"
#include "refhost/refhost_control.h"
#include "values/value.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMatrixRows = 4096;
constexpr int kMatrixCols = 8192;  // 2^25 doubles: 256 MiB
constexpr size_t kMatrixBytes = size_t{kMatrixRows} * kMatrixCols * sizeof(double);
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kGoalN = 1'000'000;  // the size the goals are set at

std::string g_work_dir;
int g_pairs = 7;
int g_rounds = 4;  // of a scaling row
int g_repeats = 2;
size_t g_max_n = 10'000'000;

std::string FilePath(const std::string& name) { return g_work_dir + "/" + name; }

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename T>
void KeepResult(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// ---- the module, loaded as the host loads it, and its values and calls ----

using client::Arguments;
using client::HostValue;
using client::Object;

const client::Module& Loaded() { return bench::LoadedModule(); }

HostValue Real(int rows, int cols, double fill) {
  HostValue v(VALUE_REAL_MATRIX, rows, cols);
  if (!v.made()) std::abort();
  std::fill(v.reals(), v.reals() + v.count(), fill);
  return v;
}

HostValue String(const std::string& utf8) {
  HostValue v = HostValue::Text(utf8.c_str());
  if (!v.made()) std::abort();
  return v;
}

// Keys of one width, so a key argument's text can be rewritten in place:
// "key" and 8 digits, 11 code units. The peers use the same keys.
constexpr size_t kKeyDigits = 8;
std::string KeyText(size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "key%08zu", i);
  return text;
}

// The digits of key number i (KeyText(i) without its "key").
using KeyDigits = std::array<tn_char, kKeyDigits>;
KeyDigits DigitsOf(size_t i) {
  KeyDigits digits;
  for (size_t d = kKeyDigits; d-- > 0; i /= 10) digits[d] = static_cast<tn_char>(u'0' + i % 10);
  return digits;
}

// The digits of each key number in order.
std::vector<KeyDigits> DigitsOf(const std::vector<size_t>& order) {
  std::vector<KeyDigits> keys;
  keys.reserve(order.size());
  for (size_t i : order) keys.push_back(DigitsOf(i));
  return keys;
}

// A key argument whose text is rewritten for each key, where the host holds
// it: an argument array made once with it sees each new key.
struct KeyArgument {
  HostValue value = String(KeyText(0));
  tn_char* digits = const_cast<tn_char*>(XBufText(value.strings()[0])) + 3;
  void Set(size_t i) { Set(DigitsOf(i)); }
  // Digits written out before the clock starts, for a loop that measures the
  // module's work on each key rather than the writing of its number.
  void Set(const KeyDigits& written) { std::memcpy(digits, written.data(), sizeof written); }
};

std::unique_ptr<Object> New(ObjectCallback type) { return std::make_unique<Object>(bench::Made(type)); }

// CN_SAVE / CN_LOAD / MAP_SAVE / MAP_LOAD of object with a path; aborts unless 1.
void File(Object& object, int32_t member, const std::string& path) {
  HostValue file = String(path);
  Arguments args{&file};
  if (object.Call(member, args).result != 1) {
    std::fprintf(stderr, "file member %d failed on %s\n", member, path.c_str());
    std::abort();
  }
}

// A Container of n real 1x1 values: i + 0.25 for i from 0.
std::unique_ptr<Object> ScalarContainer(size_t n) {
  auto container = New(Loaded().container);
  HostValue value = Real(1, 1, 0);
  Arguments args{&value};
  for (size_t i = 0; i < n; ++i) {
    *value.reals() = static_cast<double>(i) + 0.25;
    container->Call(CN_APPEND, args);
  }
  return container;
}

// A Map of n keys (KeyText(i)) to the real 1x1 value i + 0.25.
std::unique_ptr<Object> ScalarMap(size_t n) {
  auto map = New(Loaded().map);
  KeyArgument key;
  HostValue value = Real(1, 1, 0);
  Arguments args{&key.value, &value};
  for (size_t i = 0; i < n; ++i) {
    key.Set(i);
    *value.reals() = static_cast<double>(i) + 0.25;
    map->Call(MAP_SET, args);
  }
  return map;
}

// `count` of the n keys' numbers, in random order (all of them when count >= n).
std::vector<size_t> Shuffled(size_t n, size_t count) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  order.resize(std::min(n, count));
  return order;
}

// A save writes a new file each time: truncating one that has data makes the
// file system write it back on close, and a file left by the last save may
// still be under write-back. Every side of a pair does the same.
void RemoveUntimed(const std::string& path) { std::filesystem::remove(path); }

// ---- one measurement of the module: seconds ----

// Each walks a member over n items (or the given keys) once.
double AppendSeconds(size_t n) {
  HostValue value = Real(1, 1, 0.25);
  Arguments args{&value};
  Object container = bench::Made(Loaded().container);
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) container.Call(CN_APPEND, args);
  return Seconds(start);
}

double ItemSeconds(Object& container, size_t n) {
  HostValue index = Real(1, 1, 0);
  Arguments args{&index};
  double* at = index.reals();
  const auto start = Clock::now();
  for (size_t i = 1; i <= n; ++i) {
    *at = static_cast<double>(i);
    container.Get(CN_ITEM, args);  // the host takes the copy and frees it
  }
  return Seconds(start);
}

double SetSeconds(Object& container, size_t n) {
  HostValue index = Real(1, 1, 0);
  HostValue value = Real(1, 1, 0.5);
  Arguments args{&index, &value};
  double* at = index.reals();
  const auto start = Clock::now();
  for (size_t i = 1; i <= n; ++i) {
    *at = static_cast<double>(i);
    container.Call(CN_SET, args);
  }
  return Seconds(start);
}

double SaveSeconds(Object& collection, int32_t member, const std::string& path) {
  RemoveUntimed(path);
  const auto start = Clock::now();
  File(collection, member, path);
  return Seconds(start);
}

double LoadSeconds(ObjectCallback type, int32_t member, const std::string& path) {
  Object collection = bench::Made(type);
  const auto start = Clock::now();
  File(collection, member, path);
  return Seconds(start);
}

double MapSetSeconds(size_t n) {
  KeyArgument key;
  HostValue value = Real(1, 1, 0.25);
  Arguments args{&key.value, &value};
  Object map = bench::Made(Loaded().map);
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    key.Set(i);
    map.Call(MAP_SET, args);
  }
  return Seconds(start);
}

double LookupSeconds(Object& map, const std::vector<KeyDigits>& keys) {
  KeyArgument key;
  Arguments args{&key.value};
  const auto start = Clock::now();
  for (const KeyDigits& digits : keys) {
    key.Set(digits);
    map.Get(MAP_LOOKUP, args);  // the host takes the copy and frees it
  }
  return Seconds(start);
}

// ---- references and floors in this binary ----

std::vector<std::u16string> U16Keys(size_t n) {
  std::vector<std::u16string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = KeyText(i);
    keys.emplace_back(k.begin(), k.end());
  }
  return keys;
}

double UnorderedInsertSeconds(const std::vector<std::u16string>& keys) {
  std::unordered_map<std::u16string, void*> map;
  const auto start = Clock::now();
  for (const auto& key : keys) map.emplace(key, &map);
  return Seconds(start);
}

// The keys looked up, made in the order of the lookups (as the module's side
// has its keys' digits in that order), so neither side's keys cost misses.
double UnorderedFindSeconds(const std::unordered_map<std::u16string, void*>& map,
                            const std::vector<std::u16string>& keys_in_order) {
  const auto start = Clock::now();
  for (const std::u16string& key : keys_in_order) KeepResult(map.find(key));
  return Seconds(start);
}

// A real 1x1 value made as the host makes one: its record, then its storage.
ScriptValue* HostReal1x1() {
  auto* record = static_cast<ScriptValue*>(x_malloc(sizeof(ScriptValue)));
  if (!record) std::abort();
  std::memset(record, 0, sizeof *record);
  record->type = VALUE_REAL_MATRIX;
  if (!ek_alloc_matrix(&record->matrix, 1, 1)) std::abort();
  return record;
}

void HostRelease(ScriptValue* record) {
  ek_free_matrix(&record->matrix);
  x_free(record);
}

// The two host allocations a loaded real 1x1 value needs (its record and its
// storage), n of them kept, their pointers appended to an array as a
// Container's slots are, and released as a Container releases them (the last
// first): the floor of a load of n such values.
double HostAllocationsSeconds(size_t n) {
  std::vector<ScriptValue*> records;
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) records.push_back(HostReal1x1());
  const double s = Seconds(start);
  for (auto record = records.rbegin(); record != records.rend(); ++record) HostRelease(*record);
  return s;
}

// The copy a lookup of a real 1x1 value hands back, n times: the host's two
// allocations, the element written, and their release, as the host releases
// a result it has taken.
double HostCopySeconds(size_t n) {
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    ScriptValue* record = HostReal1x1();
    static_cast<double*>(record->matrix.data)[1] = static_cast<double>(i);  // element 1
    KeepResult(record->matrix.data);
    HostRelease(record);
  }
  return Seconds(start);
}

// n host calls of a member that answers at once (MAP_COUNT, no argument):
// what being called costs, which every lookup pays before its first miss.
double HostCallSeconds(Object& map, size_t n) {
  Arguments none;
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) map.Get(MAP_COUNT, none);
  return Seconds(start);
}

// A buffer on huge pages, as numpy's arrays and the host's large storage are.
void* HugeBuffer(size_t bytes) {
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) std::abort();
  madvise(p, rounded, MADV_HUGEPAGE);
  std::memset(p, 0, rounded);
  return p;
}

// The 256 MiB of the matrix, also the floors' write source and read target.
double* MatrixData() {
  static double* data = [] {
    auto* d = static_cast<double*>(HugeBuffer(kMatrixBytes));
    std::mt19937_64 random(1);
    for (size_t i = 0; i < kMatrixBytes / sizeof(double); ++i) d[i] = static_cast<double>(random() >> 11) * 0x1.0p-53;
    return d;
  }();
  return data;
}

// write() of bytes from an aligned buffer to a new file at offset 0, closed;
// the space reserved first, which the file system writes several times
// faster (the host's large writes reserve theirs too).
double AlignedWriteSeconds(const std::string& path, size_t bytes) {
  RemoveUntimed(path);
  const auto* from = reinterpret_cast<const char*>(MatrixData());
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  for (size_t done = 0; done < bytes;) {
    const ssize_t moved = write(fd, from + done % kMatrixBytes, std::min(bytes - done, kMatrixBytes - done % kMatrixBytes));
    if (moved <= 0) std::abort();
    done += static_cast<size_t>(moved);
  }
  if (close(fd) != 0) std::abort();
  return Seconds(start);
}

// A new file at path holding bytes, with the host's own calls: x_file_open
// ("wb"), one x_file_write of every byte, x_file_close. What a save of the
// same bytes cannot go below: the host's handle reserves the file's space as
// it grows and gives back the rest at the close, and a save pays that too.
double HostWriteSeconds(const std::string& path, const std::vector<char>& bytes) {
  RemoveUntimed(path);
  const std::u16string name(path.begin(), path.end());  // the bench's paths are ASCII
  const auto start = Clock::now();
  x_file* file = x_file_open(reinterpret_cast<const tn_char*>(name.c_str()), TN_TEXT("wb"), 0);
  if (!file) std::abort();
  if (x_file_write(file, bytes.data(), bytes.size()) != bytes.size()) std::abort();
  if (x_file_close(file) != 0) std::abort();
  return Seconds(start);
}

// read() of the first bytes of a file into to, in as many calls as it takes.
void ReadWhole(const std::string& path, char* to, size_t bytes) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes;) {
    const ssize_t moved = read(fd, to + done, bytes - done);
    if (moved <= 0) std::abort();
    done += static_cast<size_t>(moved);
  }
  close(fd);
}

// read() of a whole file (at most 256 MiB) into an aligned buffer the
// process has used before.
double AlignedReadSeconds(const std::string& path, size_t bytes) {
  auto* to = reinterpret_cast<char*>(MatrixData());
  const auto start = Clock::now();
  ReadWhole(path, to, bytes);
  return Seconds(start);
}

// read() of a whole file into new memory, as a load that makes a matrix must
// read it: the storage taken when the read starts (2 MiB aligned and advised
// onto huge pages, as the host gives a large matrix's), so the kernel's
// making of its pages is timed with the read; released untimed, as a load's
// matrix is released after its clock stops.
double NewMemoryReadSeconds(const std::string& path, size_t bytes) {
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const auto start = Clock::now();
  auto* to = static_cast<char*>(std::aligned_alloc(kHugePage, rounded));
  if (!to) std::abort();
  madvise(to, rounded, MADV_HUGEPAGE);
  ReadWhole(path, to, bytes);
  const double s = Seconds(start);
  KeepResult(to[bytes - 1]);
  std::free(to);
  return s;
}

// The tables of a Map of n entries, as value_map lays them out: the index
// (12-byte slots, a power of two that the entries fill at most three
// quarters) and the entries (32 bytes each: value pointer and a short key
// inline). The working set of an insert, whose miss is the index slot it
// probes.
size_t MapIndexAndEntriesBytes(size_t n) {
  size_t slots = 8;
  while (slots * 3 < n * 4) slots *= 2;
  return slots * 12 + n * 32;
}

// The working set of a Map's lookups: its tables and the values its entries
// point to, each a host record (56 bytes behind the host's 16-byte header)
// with its 8 bytes of storage right behind it in the host's pools.
size_t MapLookupBytes(size_t n) { return MapIndexAndEntriesBytes(n) + n * (72 + 8); }

// A lookup's dependent cache misses, one waiting for the other: the index
// slot (its tag holds hash bits, and it holds the value pointer), then the
// value record, whose small storage the host's pools put right behind it.
// The entry the slot names (its key inline) is fetched beside the value, not
// after it. The result's copy lands in memory the host has just freed.
constexpr int kLookupMisses = 2;
// A new key's MAP_SET (and a load's): the index slot it probes. The entry
// and the value go where the last ones went; moving entries to a grown index
// are misses that do not wait on each other.
constexpr int kInsertMisses = 1;

// A cyclic chain through the cache lines of a buffer of `bytes`, in random
// order, on huge pages (as the Map's index and entries are): each load's
// address is the last load's value, so every load waits for the one before.
class LatencyChain {
 public:
  explicit LatencyChain(size_t bytes) : lines_(std::max<size_t>(bytes / 64, 2)) {
    line_ = static_cast<Line*>(HugeBuffer(lines_ * sizeof(Line)));
    std::vector<uint32_t> order(lines_);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937_64 random(7);
    for (size_t i = lines_ - 1; i > 0; --i) std::swap(order[i], order[random() % i]);  // one cycle
    for (size_t i = 0; i < lines_; ++i) line_[order[i]].next = &line_[order[(i + 1) % lines_]];
  }
  LatencyChain(const LatencyChain&) = delete;
  LatencyChain& operator=(const LatencyChain&) = delete;
  ~LatencyChain() { std::free(line_); }
  size_t Lines() const { return lines_; }
  void Start() { at_ = line_; }
  // Seconds for `loads` dependent loads.
  double Seconds(size_t loads) {
    const Line* at = at_;
    const auto start = Clock::now();
    for (size_t i = 0; i < loads; ++i) at = at->next;
    const double s = ::Seconds(start);
    KeepResult(at);
    at_ = at;
    return s;
  }

 private:
  struct alignas(64) Line {
    const Line* next;
  };
  size_t lines_;
  Line* line_;
  const Line* at_ = nullptr;
};

std::unique_ptr<LatencyChain> MakeChain(size_t bytes) {
  auto chain = std::make_unique<LatencyChain>(bytes);
  chain->Start();
  chain->Seconds(chain->Lines());  // warm: every line once
  return chain;
}

// ns per dependent load along a chain (its lines were all loaded once when
// it was made; these loads go on from where the last ones stopped).
double LoadLatencyNs(LatencyChain& chain) {
  constexpr size_t kLoads = 300'000;
  return chain.Seconds(kLoads) * 1e9 / static_cast<double>(kLoads);
}

// ---- peers: processes taking one measurement per command ----

// A peer process reading one command per line on stdin and answering each
// with one line: the seconds its measurement took.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      unsetenv("OPENBLAS_CORETYPE");
      unsetenv("OPENBLAS_L2_SIZE");
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      std::fprintf(stderr, "cannot run %s\n", argv[0].c_str());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    to_ = fdopen(to[1], "w");
    from_ = fdopen(from[0], "r");
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  double Seconds(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[256];
    char* end = nullptr;
    const double s = std::fgets(line, sizeof line, from_) ? std::strtod(line, &end) : 0;
    if (end == nullptr || end == line || s <= 0) {
      std::fprintf(stderr, "peer: no measurement for \"%s\"\n", command.c_str());
      std::exit(1);
    }
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---- rows ----

// One row of the report: ours and the reference (and the floor) measured in
// pairs; the figures in the row's unit.
struct Row {
  std::string figure{}, unit{}, better{}, reference{}, floor{};
  std::vector<double> ours{}, theirs{}, floor_values{};
  std::optional<double> goal{}, goal_value{}, floor_goal{};
  bool either = false;  // met when the peer's goal or the floor's is
  std::string extra{};  // further JSON members, written as they are
};

std::vector<Row> g_rows;

using Measure = std::function<double()>;  // one measurement, in the row's unit

Clock::time_point g_start;

void Progress(const std::string& what) {
  std::fprintf(stderr, "bench: %5.0f s  %s\n", Seconds(g_start), what.c_str());
}

// The better of two figures of a row.
double Best(const Row& row, double a, double b) { return row.better == "higher" ? std::max(a, b) : std::min(a, b); }

// A pair runs its sides in turn g_repeats times, and goes on while it has
// taken less than this many seconds (at most kMostRuns times), so a cheap
// row's pair spans as long a stretch of the machine's time as a dear one's.
constexpr double kPairSeconds = 0.7;
constexpr int kMostRuns = 9;

// Measures sides in turn (A B C ...): one warm-up of each, then g_pairs
// pairs, each running the sides in turn again and again, each side keeping
// its best run of the pair. Answers each side's g_pairs figures.
std::vector<std::vector<double>> InTurn(const Row& row, const std::vector<Measure>& sides) {
  for (const Measure& side : sides) side();
  std::vector<std::vector<double>> figures(sides.size());
  for (int i = 0; i < g_pairs; ++i) {
    std::vector<double> best(sides.size());
    const auto pair_start = Clock::now();
    for (int k = 0; k < g_repeats || (k < kMostRuns && Seconds(pair_start) < kPairSeconds); ++k) {
      for (size_t s = 0; s < sides.size(); ++s) best[s] = k ? Best(row, best[s], sides[s]()) : sides[s]();
    }
    for (size_t s = 0; s < sides.size(); ++s) figures[s].push_back(best[s]);
  }
  return figures;
}

// Measures a row: ours, the reference and the floor in turn.
void Paired(Row row, const Measure& ours, const Measure& theirs, const Measure& floor = nullptr) {
  Progress(row.figure + (row.reference.empty() ? "" : " vs " + row.reference));
  std::vector<Measure> sides{ours};
  if (theirs) sides.push_back(theirs);
  if (floor) sides.push_back(floor);
  std::vector<std::vector<double>> figures = InTurn(row, sides);
  row.ours = std::move(figures[0]);
  if (theirs) row.theirs = std::move(figures[1]);
  if (floor) row.floor_values = std::move(figures.back());
  g_rows.push_back(std::move(row));
}

// Two rows of the same figure of ours against two references, measured in
// turn in the same pairs (ours, the first, the second): one set of our runs
// serves both.
void PairedTwice(Row first, Row second, const Measure& ours, const Measure& first_theirs,
                 const Measure& second_theirs) {
  Progress(first.figure + " vs " + first.reference + " and " + second.reference);
  std::vector<std::vector<double>> figures = InTurn(first, {ours, first_theirs, second_theirs});
  first.ours = second.ours = figures[0];
  first.theirs = std::move(figures[1]);
  second.theirs = std::move(figures[2]);
  g_rows.push_back(std::move(first));
  g_rows.push_back(std::move(second));
}

double GBps(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e9; }
double NsPer(size_t n, double seconds) { return seconds * 1e9 / static_cast<double>(n); }

// ---- the 256 MiB matrix ----

// How near a figure must come to its floor to count as at the floor: the
// floors' own spread in a quiet run is about 2%.
constexpr double kAtFloor = 0.95;

void MatrixRows(Peer& python) {
  auto container = New(Loaded().container);
  {
    HostValue matrix = Real(kMatrixRows, kMatrixCols, 0);
    std::memcpy(matrix.reals(), MatrixData(), kMatrixBytes);
    Arguments args{&matrix};
    container->Call(CN_APPEND, args);
  }
  const std::string path = FilePath("matrix.tnv");
  const std::string floor_path = FilePath("floor.bin");
  // np.save and np.load are at the machine's floors for the same work: a tie
  // with them is within the noise of either side, never a clear >= 1.0. So
  // each row is met when ours is clearly at least as fast as the peer, or
  // within kAtFloor of the floor the peer sits on.
  Paired({.figure = "CN_SAVE 256 MiB matrix", .unit = "GB/s", .better = "higher", .reference = "np.save",
          .floor = "aligned write()", .goal = 1.0, .floor_goal = kAtFloor, .either = true},
         [&] { return GBps(kMatrixBytes, SaveSeconds(*container, CN_SAVE, path)); },
         [&] { return GBps(kMatrixBytes, python.Seconds("np_save")); },
         [&] { return GBps(kMatrixBytes, AlignedWriteSeconds(floor_path, kMatrixBytes)); });
  container.reset();
  Paired({.figure = "CN_LOAD 256 MiB matrix", .unit = "GB/s", .better = "higher", .reference = "np.load",
          .floor = "read() into new memory", .goal = 1.0, .floor_goal = kAtFloor, .either = true},
         [&] { return GBps(kMatrixBytes, LoadSeconds(Loaded().container, CN_LOAD, path)); },
         [&] { return GBps(kMatrixBytes, python.Seconds("np_load")); },
         [&] { return GBps(kMatrixBytes, NewMemoryReadSeconds(floor_path, kMatrixBytes)); });
  std::filesystem::remove(floor_path);
}

// ---- peak memory of a 256 MiB save or load ----

using bench::ResetPeak;
using bench::StatusBytes;

// Runs a save or load of the 256 MiB matrix in a fresh child and answers the
// peak resident growth, in MiB, over the child's resident size before the
// matrix existed: the matrix itself, plus whatever else the operation held.
double PeakMiB(bool save) {
  const std::string path = FilePath("matrix.tnv");
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    const int64_t before = StatusBytes("VmRSS:");
    auto container = New(Loaded().container);
    if (save) {
      {
        HostValue matrix = Real(kMatrixRows, kMatrixCols, 0.5);
        Arguments args{&matrix};
        container->Call(CN_APPEND, args);
      }  // released: the Container holds its own copy
      ResetPeak();
      RemoveUntimed(path + ".peak");
      File(*container, CN_SAVE, path + ".peak");
    } else {
      ResetPeak();
      File(*container, CN_LOAD, path);
    }
    const int64_t result = StatusBytes("VmHWM:") - before;
    if (write(pipe_ends[1], &result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(pipe_ends[1]);
  int64_t growth = 0;
  if (read(pipe_ends[0], &growth, sizeof growth) != sizeof growth) std::abort();
  close(pipe_ends[0]);
  waitpid(child, nullptr, 0);
  return static_cast<double>(growth) / (1 << 20);
}

// Three measurements each: the figures repeat to the page from run to run.
void PeakRows() {
  const double limit = 1.1 * static_cast<double>(kMatrixBytes >> 20) + 16;  // 1.1 x the matrix + 16 MiB
  for (bool save : {true, false}) {
    Row row{.figure = save ? "peak memory, CN_SAVE 256 MiB" : "peak memory, CN_LOAD 256 MiB", .unit = "MiB",
            .better = "lower", .goal_value = limit};
    Progress(row.figure);
    for (int i = 0; i < 3; ++i) row.ours.push_back(PeakMiB(save));
    g_rows.push_back(std::move(row));
  }
  std::filesystem::remove(FilePath("matrix.tnv.peak"));
}

// ---- the rows at 10^6 items ----

// Random lookups in one measurement of a Map of 10^6 or more keys.
constexpr size_t kLookupsMeasured = 250'000;

void ContainerRows(Peer& python) {
  const size_t n = kGoalN;
  auto container = ScalarContainer(n);
  const std::string path = FilePath("container-goal.tnv");
  const std::string floor_path = FilePath("floor.bin");
  File(*container, CN_SAVE, path);
  const size_t file_bytes = std::filesystem::file_size(path);
  const std::string count = " " + std::to_string(n);
  Paired({.figure = "Container 1e6 x 1x1: CN_SAVE", .unit = "ns/value", .better = "lower",
          .reference = "pickle.dump list", .floor = "aligned write() of the file's bytes", .goal = 1.0},
         [&] { return NsPer(n, SaveSeconds(*container, CN_SAVE, path)); },
         [&] { return NsPer(n, python.Seconds("pickle_dump list" + count)); },
         [&] { return NsPer(n, AlignedWriteSeconds(floor_path, file_bytes)); });
  container.reset();
  Paired({.figure = "Container 1e6 x 1x1: CN_LOAD", .unit = "ns/value", .better = "lower",
          .reference = "pickle.load list", .floor = "read() of the file, the host's 2 allocations per value",
          .goal = 1.0, .floor_goal = 1.1, .either = true},
         [&] { return NsPer(n, LoadSeconds(Loaded().container, CN_LOAD, path)); },
         [&] { return NsPer(n, python.Seconds("pickle_load list" + count)); },
         [&] { return NsPer(n, AlignedReadSeconds(path, file_bytes) + HostAllocationsSeconds(n)); });
  std::filesystem::remove(floor_path);
}

void MapRows(Peer& python, Peer* msgpack) {
  const size_t n = kGoalN;
  const std::string count = " " + std::to_string(n);
  // Lookups of kLookupsMeasured keys in random order (each lookup costs the
  // same; the Map's size sets its misses). They come before the MAP_SET row:
  // each of its runs fills a Map and destroys it, and the handle that
  // OP_DESTROY is given holds a storage block of a 1x1 value's size, which
  // the host's pools hand out again first. So run after run, each value's
  // storage lies one value further from its record, and a lookup of a Map
  // made then waits for one more miss (the record, then its storage) than
  // its floor counts.
  for (size_t size : {size_t{1'000'000}, size_t{10'000'000}}) {
    if (size > std::max(g_max_n, kGoalN)) continue;
    auto map = ScalarMap(size);
    const std::vector<std::u16string> keys = U16Keys(size);
    std::unordered_map<std::u16string, void*> reference;
    for (const auto& key : keys) reference.emplace(key, &reference);
    const std::vector<size_t> order = Shuffled(size, kLookupsMeasured);
    const std::vector<KeyDigits> digits = DigitsOf(order);
    std::vector<std::u16string> keys_in_order;
    keys_in_order.reserve(order.size());
    for (size_t i : order) keys_in_order.push_back(keys[i]);
    auto chain = MakeChain(MapLookupBytes(size));
    const size_t loads = order.size() * kLookupMisses;
    // At 10^6 the goal is unordered_map's find, or 1.1 x the floor; at 10^7,
    // where every side waits for memory, 1.3 x the floor (the reference shown).
    Row row{.figure = size == kGoalN ? "Map 1e6: MAP_LOOKUP shuffled" : "Map 1e7: MAP_LOOKUP shuffled",
            .unit = "ns/key", .better = "lower", .reference = "unordered_map<u16string> find",
            .floor = "the host's call, " + std::to_string(kLookupMisses) +
                     " dependent loads (index slot, value; latency floor), the host's copy"};
    if (size == kGoalN) {
      row.goal = 1.0;
      row.floor_goal = 1.1;
      row.either = true;
    } else {
      row.floor_goal = 1.3;
    }
    Paired(row,
           [&] { return NsPer(order.size(), LookupSeconds(*map, digits)); },
           [&] { return NsPer(order.size(), UnorderedFindSeconds(reference, keys_in_order)); },
           [&] {
             return NsPer(order.size(),
                          HostCallSeconds(*map, order.size()) + chain->Seconds(loads) + HostCopySeconds(order.size()));
           });
  }
  {
    const std::vector<std::u16string> keys = U16Keys(n);
    Paired({.figure = "Map 1e6: MAP_SET new keys", .unit = "ns/key", .better = "lower",
            .reference = "unordered_map<u16string> insert", .goal = 1.0},
           [&] { return NsPer(n, MapSetSeconds(n)); }, [&] { return NsPer(n, UnorderedInsertSeconds(keys)); });
  }
  auto map = ScalarMap(n);
  const std::string path = FilePath("map-goal.tnv");
  Paired({.figure = "Map 1e6: MAP_SAVE", .unit = "ns/entry", .better = "lower", .reference = "pickle.dump dict",
          .goal = 1.0},
         [&] { return NsPer(n, SaveSeconds(*map, MAP_SAVE, path)); },
         [&] { return NsPer(n, python.Seconds("pickle_dump dict" + count)); });
  map.reset();
  const Row load_row{.figure = "Map 1e6: MAP_LOAD", .unit = "ns/entry", .better = "lower",
                     .reference = "pickle.load dict", .goal = 1.0};
  const Measure our_load = [&] { return NsPer(n, LoadSeconds(Loaded().map, MAP_LOAD, path)); };
  const Measure pickle_load = [&] { return NsPer(n, python.Seconds("pickle_load dict" + count)); };
  if (msgpack) {
    Row msgpack_row = load_row;
    msgpack_row.reference = "msgpack-c unpack+convert";
    PairedTwice(load_row, msgpack_row, our_load, pickle_load,
                [&] { return NsPer(n, msgpack->Seconds("unpack" + count)); });
  } else {
    Paired(load_row, our_load, pickle_load);
  }
}

// ---- scaling: the cost per item from 10^3 to 10^7 ----

// One operation's cost per item at every size, measured in g_rounds rounds,
// each judged on its own, as a pair is. A round runs every size, small to
// large, kRoundRepeats times over, so a round's sizes share the machine's
// state, and a size's figure in the round is its best run. A size whose run
// takes longer than kRepeatBelow seconds runs once a round. At the small
// sizes a run repeats the operation until it has walked at least kScaleItems
// items.
constexpr size_t kScaleItems = 200'000;
constexpr double kRepeatBelow = 2.0;
constexpr int kRoundRepeats = 3;
// Sizes from this one up are not warmed up before the rounds: a run there
// takes from half a second to seconds, and the memory it takes comes from
// the system afresh each time alike.
constexpr size_t kWarmBelow = 10'000'000;

struct ScaleOp {
  std::string name;
  int misses = 0;  // dependent misses per item when bound by memory latency, else 0
  std::function<void(size_t)> prepare;       // makes what the size's measurements use
  std::function<double(size_t)> seconds;     // one pass over n items
  std::function<void()> release;             // after the last round
  std::function<size_t(size_t)> items = [](size_t n) { return n; };  // items in one pass at size n
  // Where the operation has one, its floor at size n, in seconds, measured
  // beside each pass: what the size must cost beyond the constant work per
  // item (a save: writing the same bytes with the host's calls in one
  // write, whose fixed cost weighs on small sizes).
  std::function<double(size_t)> floor = nullptr;
  // Where misses is not 0: the bytes over which its misses fall at size n,
  // over which the latency is measured.
  std::function<size_t(size_t)> working_set = MapIndexAndEntriesBytes;
};

std::string JsonList(const std::vector<double>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.6g", i ? ", " : "", values[i]);
    text += number;
  }
  return text + "]";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

// How many of its misses an operation bound by memory latency pays for in
// full: the slope of its cost against the latency over the sizes (least
// squares), from 0 to misses. An operation that fetches ahead (a load that
// starts the next key's miss while it reads the value) pays less than its
// misses, and its constant work is what is left of the cost then.
double MissesSeen(const std::vector<double>& cost, const std::vector<double>& latency, int misses) {
  const double n = static_cast<double>(cost.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < cost.size(); ++i) {
    sx += latency[i];
    sy += cost[i];
    sxx += latency[i] * latency[i];
    sxy += latency[i] * cost[i];
  }
  const double spread = n * sxx - sx * sx;
  const double slope = spread > 0 ? (n * sxy - sx * sy) / spread : misses;
  return std::clamp(slope, 0.0, static_cast<double>(misses));
}

// The round's worst excess (a ratio >= 1) of a size's cost over what it
// should be: the constant work per item (the median over the sizes of cost
// less what the size must add) plus what that size must add: for an
// operation bound by memory latency, misses x the latency measured at the
// size's working set; for a save, its floor at that size (which carries the
// file's fixed cost); for others nothing. A size cheaper than that (a
// latency hidden by fetching ahead, say) is no fault of scaling.
double WorstExcess(const std::vector<double>& cost, const std::vector<double>& added, std::vector<double>* expected) {
  std::vector<double> work(cost.size());
  for (size_t i = 0; i < cost.size(); ++i) work[i] = cost[i] - added[i];
  const double constant = std::max(0.0, Median(work));
  double worst = 1;
  for (size_t i = 0; i < cost.size(); ++i) {
    const double should = constant + added[i];
    (*expected)[i] = should;
    worst = std::max(worst, cost[i] / should);
  }
  return worst;
}

void ScalingRow(ScaleOp op, const std::vector<size_t>& sizes) {
  Progress("scaling " + op.name);
  std::vector<std::unique_ptr<LatencyChain>> chains;
  for (size_t n : sizes) {
    op.prepare(n);
    if (op.misses) chains.push_back(MakeChain(op.working_set(n)));
  }
  // ns per item of one measurement, and of the floor's beside it (when the
  // operation has one), pass by pass in turn.
  auto measure = [&](size_t i, double* floor_ns) {
    const size_t n = sizes[i];
    const size_t items = op.items(n);
    const size_t passes = std::max<size_t>(1, kScaleItems / items);
    double s = 0;
    double f = 0;
    for (size_t p = 0; p < passes; ++p) {
      s += op.seconds(n);
      if (op.floor) f += op.floor(n);
    }
    if (floor_ns) *floor_ns = NsPer(items * passes, f);
    return NsPer(items * passes, s);
  };
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < kWarmBelow) measure(i, nullptr);  // warm-up, untimed
  }
  Row row{.figure = "scaling " + op.name, .unit = "x", .better = "lower", .goal_value = 1.3};
  std::vector<std::vector<double>> per_size(sizes.size()), latency_per_size(sizes.size()),
      expected_per_size(sizes.size());
  for (int r = 0; r < g_rounds; ++r) {
    std::vector<double> cost(sizes.size()), latency(sizes.size(), 0.0), expected(sizes.size()), took(sizes.size()),
        floor(sizes.size());
    for (int k = 0; k < kRoundRepeats; ++k) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        if (k > 0 && took[i] > kRepeatBelow) continue;
        const auto start = Clock::now();
        double f = 0;
        const double c = measure(i, &f);
        took[i] = Seconds(start);
        cost[i] = k ? std::min(cost[i], c) : c;
        floor[i] = k ? std::min(floor[i], f) : f;
        if (op.misses) latency[i] = k ? std::min(latency[i], LoadLatencyNs(*chains[i])) : LoadLatencyNs(*chains[i]);
      }
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      per_size[i].push_back(cost[i]);
      latency_per_size[i].push_back(latency[i]);
    }
    std::vector<double> added(sizes.size());
    const double misses = op.misses ? MissesSeen(cost, latency, op.misses) : 0;
    for (size_t i = 0; i < sizes.size(); ++i) added[i] = op.floor ? floor[i] : misses * latency[i];
    row.ours.push_back(WorstExcess(cost, added, &expected));
    for (size_t i = 0; i < sizes.size(); ++i) expected_per_size[i].push_back(expected[i]);
  }
  op.release();
  std::string extra = "\"scaling\": {\"op\": \"" + op.name + "\", \"misses\": " + std::to_string(op.misses) +
                      ", \"sizes\": [";
  for (size_t i = 0; i < sizes.size(); ++i) extra += (i ? ", " : "") + std::to_string(sizes[i]);
  extra += "], \"ns_per_item\": [";
  for (size_t i = 0; i < sizes.size(); ++i) extra += (i ? ", " : "") + JsonList(per_size[i]);
  extra += "], \"expected_ns\": [";
  for (size_t i = 0; i < sizes.size(); ++i) extra += (i ? ", " : "") + JsonList(expected_per_size[i]);
  extra += "], \"load_latency_ns\": [";
  for (size_t i = 0; i < sizes.size(); ++i) extra += (i ? ", " : "") + JsonList(latency_per_size[i]);
  row.extra = extra + "]}";
  if (op.floor)
    row.figure += " (vs constant work + the floor at each size: the host's open, one write, close of the same bytes)";
  else if (op.misses)
    row.figure += " (vs " + std::to_string(op.misses) + " x latency floor + constant work)";
  else
    row.figure += " (vs its median over sizes)";
  g_rows.push_back(std::move(row));
}

void ScalingRows(const std::vector<size_t>& sizes) {
  std::unordered_map<size_t, std::unique_ptr<Object>> objects;
  auto file = [](const char* kind, size_t n) { return FilePath(std::string(kind) + "-" + std::to_string(n) + ".tnv"); };
  auto none = [](size_t) {};
  auto release = [&] { objects.clear(); };
  auto containers = [&](size_t n) { objects[n] = ScalarContainer(n); };
  auto maps = [&](size_t n) { objects[n] = ScalarMap(n); };
  auto container_file = [&](size_t n) { File(*ScalarContainer(n), CN_SAVE, file("container", n)); };
  auto map_file = [&](size_t n) { File(*ScalarMap(n), MAP_SAVE, file("map", n)); };
  std::unordered_map<size_t, std::vector<KeyDigits>> orders;

  // The lookups first, on Maps made while every value's storage lies beside
  // its record: each Container or Map the rows after them make and destroy
  // moves the storage one value further (MapRows says how).
  ScalingRow({"map/lookup", kLookupMisses,
              [&](size_t n) {
                maps(n);
                orders[n] = DigitsOf(Shuffled(n, kLookupsMeasured));
              },
              [&](size_t n) { return LookupSeconds(*objects[n], orders[n]); },
              [&] {
                objects.clear();
                orders.clear();
              },
              [&](size_t n) { return orders[n].size(); },
              nullptr,
              MapLookupBytes},
             sizes);
  ScalingRow({"container/append", 0, none, AppendSeconds, release}, sizes);
  ScalingRow({"container/item", 0, containers, [&](size_t n) { return ItemSeconds(*objects[n], n); }, release}, sizes);
  ScalingRow({"container/set", 0, containers, [&](size_t n) { return SetSeconds(*objects[n], n); }, release}, sizes);
  // The saves beside the floor at each size: the same bytes (taken from a
  // save made while preparing) written to a file beside with the host's calls,
  // one write of them all.
  std::unordered_map<size_t, std::vector<char>> saved;
  auto saved_bytes = [&](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  auto host_write = [&](size_t n) { return HostWriteSeconds(file("floor", n), saved[n]); };
  auto release_saved = [&] {
    objects.clear();
    for (auto& [n, bytes] : saved) std::filesystem::remove(file("floor", n));
    saved.clear();
  };
  // The save row of a kind of object (make: its objects at size n).
  auto save_row = [&](const char* name, const std::function<void(size_t)>& make, int32_t member, const char* kind) {
    ScalingRow({.name = name,
                .prepare =
                    [&, make, member, kind](size_t n) {
                      make(n);
                      File(*objects[n], member, file(kind, n));
                      saved[n] = saved_bytes(file(kind, n));
                    },
                .seconds = [&, member, kind](size_t n) { return SaveSeconds(*objects[n], member, file(kind, n)); },
                .release = release_saved,
                .floor = host_write},
               sizes);
  };
  save_row("container/save", containers, CN_SAVE, "container");
  ScalingRow({"container/load", 0, container_file,
              [&](size_t n) { return LoadSeconds(Loaded().container, CN_LOAD, file("container", n)); }, release},
             sizes);
  ScalingRow({"map/set", kInsertMisses, none, MapSetSeconds, release}, sizes);
  save_row("map/save", maps, MAP_SAVE, "map");
  ScalingRow({"map/load", kInsertMisses, map_file,
              [&](size_t n) { return LoadSeconds(Loaded().map, MAP_LOAD, file("map", n)); }, release},
             sizes);
  for (size_t n : sizes) {
    std::filesystem::remove(file("container", n));
    std::filesystem::remove(file("map", n));
  }
}

// ---- output ----

std::string JsonText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void WriteRows(const std::string& path) {
  std::ofstream out(path);
  out << "{\"rows\": [\n";
  for (size_t i = 0; i < g_rows.size(); ++i) {
    const Row& r = g_rows[i];
    out << "  {\"figure\": " << JsonText(r.figure) << ", \"unit\": " << JsonText(r.unit)
        << ", \"better\": " << JsonText(r.better) << ", \"ours\": " << JsonList(r.ours);
    if (!r.reference.empty()) out << ", \"reference\": " << JsonText(r.reference) << ", \"theirs\": " << JsonList(r.theirs);
    if (r.goal) out << ", \"goal\": " << *r.goal;
    if (r.goal_value) out << ", \"goal_value\": " << *r.goal_value;
    if (!r.floor.empty()) out << ", \"floor\": " << JsonText(r.floor) << ", \"floor_values\": " << JsonList(r.floor_values);
    if (r.floor_goal) out << ", \"floor_goal\": " << *r.floor_goal;
    if (r.either) out << ", \"either\": true";
    if (!r.extra.empty()) out << ", " << r.extra;
    out << "}" << (i + 1 < g_rows.size() ? "," : "") << "\n";
  }
  out << "]}\n";
  if (!out) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: module_bench OUT.rows.json WORK_DIR PYTHON PEERS_PY MSGPACK_PEER\n");
    return 2;
  }
  g_work_dir = argv[2];
  std::filesystem::create_directories(g_work_dir);
  if (const char* max_n = std::getenv("TN_MAP_BENCH_MAX_N")) g_max_n = std::strtoull(max_n, nullptr, 10);
  if (const char* pairs = std::getenv("TN_MAP_BENCH_PAIRS")) g_pairs = std::max(1, std::atoi(pairs));
  if (const char* rounds = std::getenv("TN_MAP_BENCH_ROUNDS")) g_rounds = std::max(1, std::atoi(rounds));
  if (const char* repeats = std::getenv("TN_MAP_BENCH_REPEATS")) g_repeats = std::max(1, std::atoi(repeats));
  g_start = Clock::now();
  (void)Loaded();
  (void)MatrixData();

  Peer python({argv[3], argv[4], g_work_dir});
  std::unique_ptr<Peer> msgpack;
  if (access(argv[5], X_OK) == 0) msgpack = std::make_unique<Peer>(std::vector<std::string>{argv[5]});

  const char* groups = std::getenv("TN_MAP_BENCH_GROUPS");
  auto wanted = [&](const std::string& group) {
    if (!groups) return true;
    const std::string list = "," + std::string(groups) + ",";
    return list.find("," + group + ",") != std::string::npos;
  };
  if (wanted("matrix")) MatrixRows(python);
  if (wanted("peak")) PeakRows();
  if (wanted("container")) ContainerRows(python);
  if (wanted("map")) MapRows(python, msgpack.get());
  if (wanted("scaling")) {
    std::vector<size_t> sizes;
    for (size_t n = 1'000; n <= std::min<size_t>(g_max_n, 10'000'000); n *= 10) sizes.push_back(n);
    ScalingRows(sizes);
  }
  WriteRows(argv[1]);
  Progress("done");
  return 0;
}
