// Hostile value files, loaded one by one in a process of their own: each must
// give its result, ask the host for no single allocation larger than the
// file's size plus kAllocationSlack, stay under kMaxResidentBytes of peak
// resident memory and kMaxCpuSeconds of CPU time whatever counts it claims,
// leave nothing live, close its handle once, and have no string element
// walked beyond those the file holds. Some are loaded from the stream of a
// compound file.
//
//   hostile_inputs DIR               the whole table; its files go to DIR
//   hostile_inputs --one FILE KIND   one load (KIND container or map), as the
//                                    table runs it; prints what it saw
//   hostile_inputs --insert-far FILE container
//                                    CN_INSERT at 2147483647 on a one-value
//                                    Container, saved to FILE and loaded back
#include <gsf/gsf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr long kMaxResidentBytes = 64L << 20;
constexpr double kMaxCpuSeconds = 3.0;
// No single host allocation of a load may ask for more than the file's size
// and this much: a claim is bounded by what the file holds.
constexpr size_t kAllocationSlack = size_t{64} << 10;
// CN_INSERT far past the end answers within this, in wall time.
constexpr double kMaxInsertSeconds = 1.0;

// ---- building files ----

void U8(Bytes& out, unsigned v) { out.push_back(static_cast<unsigned char>(v)); }
void U16(Bytes& out, unsigned v) {
  U8(out, v & 0xFF);
  U8(out, (v >> 8) & 0xFF);
}
void U32(Bytes& out, uint32_t v) {
  U16(out, v & 0xFFFF);
  U16(out, v >> 16);
}
void Raw(Bytes& out, std::initializer_list<unsigned> bytes) {
  for (unsigned b : bytes) U8(out, b);
}
void Zeros(Bytes& out, size_t n) { out.insert(out.end(), n, 0); }

Bytes V3() { return {0xFF, 0x31, 0x23, 0x02, 0x03, 0x00}; }
Bytes V1() { return {0x31, 0x23, 0x02, 0x00, 0x01, 0x00}; }

// A version-2/3 head with the length in its 7-byte form.
void LongHead(Bytes& out, unsigned tag, uint32_t length) {
  U8(out, tag);
  Raw(out, {0xFF, 0xFF, 0xFF});
  U32(out, length);
}

// A matrix head and shape: tag, rows, cols.
Bytes Shape(unsigned tag, uint32_t rows, uint32_t cols) {
  Bytes out = V3();
  LongHead(out, tag, 0xFFFFFFFF);
  U32(out, rows);
  U32(out, cols);
  return out;
}

struct Case {
  std::string name;
  const char* kind;  // "container", "map", or "compound": a Container loaded from the stream of a compound file
  int expected;      // the load's result
  Bytes bytes;
  int64_t max_walked = 0;  // string elements a release may visit
  // The largest single allocation may be this many times the file's size
  // (plus kAllocationSlack): 1 where claims are bounded by the file; 2 for
  // many string elements, each a 4-byte count in the file and an 8-byte
  // pointer in the host's storage, taken in first by a buffer that doubles.
  size_t allocation_factor = 1;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const uint32_t most = 0x7FFFFFFF;
  {
    Bytes b = Shape(4, 1, most);  // 16 GiB of reals claimed, 10 held
    Zeros(b, 80);
    cases.push_back({"real 1 x 2^31-1, 10 elements held", "container", 0, b});
  }
  {
    Bytes b = Shape(4, most, 1);
    Zeros(b, 8 * 100000);
    cases.push_back({"real 2^31-1 x 1, 100000 elements held", "map", 0, b});
  }
  {
    Bytes b = Shape(6, 1, most);  // 32 GiB of complexes claimed
    Zeros(b, 160);
    cases.push_back({"complex 1 x 2^31-1, 10 elements held", "container", 0, b});
  }
  {
    Bytes b = Shape(4, 1, 0x60000000);  // 12 GiB claimed by a 46-byte file
    Zeros(b, 46 - b.size());
    cases.push_back({"real 1 x 0x60000000 in 46 bytes", "container", 0, b});
    cases.push_back({"real 1 x 0x60000000 in 46 bytes", "map", 0, b});
    cases.push_back({"real 1 x 0x60000000 in 46 bytes", "compound", 0, b});
  }
  {
    Bytes b = Shape(6, 0x10000, 0x7FFF);  // 32 GiB of complexes claimed, 1000 held
    Zeros(b, 16 * 1000);
    cases.push_back({"complex 65536 x 32767, 1000 elements held", "map", 0, b});
    cases.push_back({"complex 65536 x 32767, 1000 elements held", "compound", 0, b});
  }
  {
    Bytes b = Shape(4, 1, 1001);  // one element more than held
    Zeros(b, 8 * 1000);
    cases.push_back({"real 1 x 1001, 1000 elements held", "container", 0, b});
  }
  {
    Bytes b = Shape(6, 100, 100);  // held whole, then the end
    Zeros(b, 16 * 10000);
    Raw(b, {0x1A, 0x00});
    cases.push_back({"complex 100 x 100, all held, then the end", "compound", 1, b});
  }
  cases.push_back({"complex 46341 x 46341 (count past 2^31)", "container", 0, Shape(6, 46341, 46341)});
  cases.push_back({"real -1 x 1", "container", 0, Shape(4, 0xFFFFFFFF, 1)});
  {
    Bytes b = Shape(5, 1, most);
    for (int i = 0; i < 3; ++i) {
      U32(b, 2);
      Raw(b, {0x61, 0x00});
    }
    cases.push_back({"string 1 x 2^31-1, 3 elements held", "container", 0, b});
  }
  {
    Bytes b = Shape(5, most, 1);
    Zeros(b, 4 * 1000000);  // a million empty elements
    cases.push_back({"string 2^31-1 x 1, 10^6 empty elements held", "map", 0, b, 0, 2});
  }
  {
    Bytes b = Shape(5, 1, 1000);
    for (int i = 0; i < 1000; ++i) {
      U32(b, 2);
      Raw(b, {0x61, 0x00});
    }
    Raw(b, {0x1A, 0x00});
    cases.push_back({"string 1 x 1000, all held, then the end", "container", 1, b, 1000});
  }
  cases.push_back({"string 65536 x 65536 (count past 2^31)", "container", 0, Shape(5, 65536, 65536)});
  {
    Bytes b = Shape(5, 1, 1);
    U32(b, 0xFFFFFFFF);
    cases.push_back({"string element of 0xFFFFFFFF bytes", "container", 0, b});
  }
  {
    Bytes b = Shape(5, 1, 2);
    U32(b, 0x7FFFFFFF);
    Zeros(b, 100);
    cases.push_back({"string element of 2^31-1 bytes, 100 held", "container", 0, b});
  }
  {
    Bytes b = Shape(5, 1, 1000);
    for (int i = 0; i < 999; ++i) {
      U32(b, 4000);
      b.insert(b.end(), 4000, 0x41);
    }
    U32(b, 0x7FFFFFF0);
    Zeros(b, 1000);
    cases.push_back({"string 1 x 1000, the last element cut (4 MB held)", "container", 0, b, 0, 2});
  }
  {
    Bytes b = V3();
    Raw(b, {0x72, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    cases.push_back({"name of 0xFFFFFFFF bytes, then the end", "map", 0, b});
  }
  {
    Bytes b = V3();
    Raw(b, {0x72, 0x07, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x41, 0x42});
    cases.push_back({"name of 0xFFFFFFFE bytes, 2 held", "map", 0, b});
  }
  {
    Bytes b = V3();
    for (int i = 0; i < 100000; ++i) Raw(b, {0x72, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Raw(b, {0x1A, 0x00});
    cases.push_back({"10^5 names of 0xFFFFFFFF bytes, then the end", "map", 1, b});
  }
  {
    Bytes b = V3();
    LongHead(b, 7, 0xFFFFFFFF);
    cases.push_back({"skip of 0xFFFFFFFF bytes past the end", "container", 0, b});
  }
  {
    Bytes b = V1();
    Raw(b, {0x2C, 0x01, 0xFF, 0xFF});
    U32(b, most);
    Zeros(b, 100);
    cases.push_back({"version 1: skip of 2^31-1 bytes past the end", "map", 0, b});
  }
  {
    Bytes b = V3();
    for (int i = 0; i < 1000000; ++i) Raw(b, {0x07, 0x00});
    cases.push_back({"10^6 unknown records, no end", "container", 0, b});
  }
  {
    Bytes b = V3();
    for (int i = 0; i < 1000000; ++i) Raw(b, {0xFF, 0x2C, 0x01, 0x01, 0x00});
    Raw(b, {0x1A, 0x00});
    cases.push_back({"10^6 unknown records, then the end", "map", 1, b});
  }
  {
    Bytes b = V3();
    for (int i = 0; i < 100000; ++i) {
      Raw(b, {0x04, 0x10, 1, 0, 0, 0, 1, 0, 0, 0});
      Zeros(b, 8);
    }
    const Bytes whole = b;
    cases.push_back({"10^5 values under one key, cut before the end", "map", 0, b});
    b.resize(whole.size() - 5);
    cases.push_back({"10^5 values, the last one cut", "container", 0, b});
  }
  {
    Bytes b = Shape(4, 1000, 1000);
    Zeros(b, 8 * 500000);
    cases.push_back({"real 1000 x 1000, cut in half", "container", 0, b});
  }
  {
    Bytes b = V3();
    for (int i = 0; i < 100000; ++i) Raw(b, {0x31, 0x23, 0x02});  // a version-1 header in a version-3 file
    cases.push_back({"10^5 stray headers, no end", "container", 0, b});
  }
  return cases;
}

// ---- one load, in the child ----

// The bytes as the stream "Container 1" of a new compound file at path.
bool WriteCompound(const std::string& path, const Bytes& bytes) {
  GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
  if (!sink) return false;
  GsfOutfile* outfile = gsf_outfile_msole_new(sink);
  g_object_unref(sink);
  GsfOutput* child = gsf_outfile_new_child(outfile, "Container 1", FALSE);
  const bool written = child && gsf_output_write(child, bytes.size(), bytes.data());
  if (child) {
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(outfile));
  g_object_unref(outfile);
  return written;
}

int LoadOne(const char* path, const char* kind) {
  fuzz::Begin();
  int64_t result = 0;
  int64_t walked = 0;
  size_t largest = 0;
  {
    client::HostValue file = fuzz::String(path);
    client::Arguments load{&file};
    refhost_reset_counters();  // from here on, what the load asks for
    {
      const bool is_map = std::strcmp(kind, "map") == 0;
      client::Object object = fuzz::Made(is_map ? MapCallback : CnCallback);
      result = object.Call(is_map ? int32_t{MAP_LOAD} : int32_t{CN_LOAD}, load).result;
    }
    walked = refhost_string_elements_walked();  // before the path's own matrix is released
    largest = refhost_largest_allocation();
  }
  const bool clean = refhost_live_total() == 0 && refhost_files_opened() == refhost_files_closed() &&
                     refhost_bad_closes() == 0;
  std::printf("%lld %lld %d %zu\n", static_cast<long long>(result), static_cast<long long>(walked),
              clean ? 1 : 0, largest);
  return 0;
}

// CN_INSERT at the farthest index on a one-value Container, then a save and
// a load of what it holds; prints the insert's result and wall time, the
// count, the saved file's size, the count loaded back and whether all was
// released.
int InsertFarOne(const char* path) {
  fuzz::Begin();
  int64_t result = 0;
  double seconds = 0;
  int64_t count = 0;
  int64_t loaded = 0;
  {
    client::HostValue one = fuzz::Number(1);
    client::HostValue farthest = fuzz::Number(2147483647);
    client::HostValue file = fuzz::String(path);
    client::Arguments append{&one};
    client::Arguments insert{&farthest, &one};
    client::Arguments save{&file};
    client::Object container = fuzz::Made(CnCallback);
    container.Call(CN_APPEND, append);
    const auto start = std::chrono::steady_clock::now();
    result = container.Call(CN_INSERT, insert).result;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    count = fuzz::CountOf(container, CN_COUNT);
    if (container.Call(CN_SAVE, save).result == 1) {
      client::Object back = fuzz::Made(CnCallback);
      if (back.Call(CN_LOAD, save).result == 1) loaded = fuzz::CountOf(back, CN_COUNT);
    }
  }
  const bool clean = refhost_live_total() == 0 && refhost_files_opened() == refhost_files_closed() &&
                     refhost_bad_closes() == 0;
  std::error_code error;
  const auto saved = std::filesystem::file_size(path, error);
  std::printf("%lld %.6f %lld %lld %lld %d\n", static_cast<long long>(result), seconds, static_cast<long long>(count),
              error ? -1LL : static_cast<long long>(saved), static_cast<long long>(loaded), clean ? 1 : 0);
  return 0;
}

// ---- the table, in the parent ----

struct Seen {
  int64_t result = -1;
  int64_t walked = -1;
  bool clean = false;
  size_t largest = 0;     // the largest single host allocation asked for, bytes
  long max_resident = 0;  // bytes
  double cpu = 0;         // seconds
  bool exited = false;
};

// Runs self with the arguments in a child; its first line of output in *out.
Seen RunChild(const std::string& self, const char* mode, const std::string& path, const char* kind,
              std::string* out) {
  Seen seen;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return seen;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    execl(self.c_str(), self.c_str(), mode, path.c_str(), kind, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  char text[256] = {};
  size_t used = 0;
  for (ssize_t got; used < sizeof text - 1 && (got = read(pipe_ends[0], text + used, sizeof text - 1 - used)) > 0;)
    used += static_cast<size_t>(got);
  close(pipe_ends[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return seen;
  seen.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  seen.max_resident = usage.ru_maxrss * 1024L;
  seen.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  out->assign(text);
  return seen;
}

Seen RunOne(const std::string& self, const std::string& path, const char* kind) {
  std::string out;
  Seen seen = RunChild(self, "--one", path, kind, &out);
  const char* text = out.c_str();
  long long result = 0;
  long long walked = 0;
  int clean = 0;
  size_t largest = 0;
  if (std::sscanf(text, "%lld %lld %d %zu", &result, &walked, &clean, &largest) == 4) {
    seen.result = result;
    seen.walked = walked;
    seen.clean = clean == 1;
    seen.largest = largest;
  }
  return seen;
}

// Sanitizers keep shadow memory and time of their own: there only the
// results and the host's accounting are checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif
#else
constexpr bool kMeasured = true;
#endif

// The far insert in a child: answered within kMaxInsertSeconds (1, or 0 with
// the Container as it was), then saved as its two values and loaded back,
// within the table's bounds of memory and CPU time. 1 when it fails.
int RunInsertFar(const std::string& self, const std::filesystem::path& path) {
  std::string out;
  const Seen seen = RunChild(self, "--insert-far", path.string(), "container", &out);
  long long result = -1;
  double seconds = -1;
  long long count = -1;
  long long saved = -1;
  long long loaded = -1;
  int clean = 0;
  const bool parsed =
      std::sscanf(out.c_str(), "%lld %lf %lld %lld %lld %d", &result, &seconds, &count, &saved, &loaded, &clean) == 6;
  std::string verdict;
  if (!seen.exited || !parsed) verdict += " crashed";
  if (result == 1 && (count != 2147483647 || saved != 44 || loaded != 2)) verdict += " contents";
  if (result == 0 && count != 1) verdict += " changed-when-refused";
  if (result != 0 && result != 1) verdict += " result";
  if (clean != 1) verdict += " left-live-or-unclosed";
  if (kMeasured && seconds > kMaxInsertSeconds) verdict += " insert-time";
  if (kMeasured && seen.max_resident > kMaxResidentBytes) verdict += " memory";
  if (kMeasured && seen.cpu > kMaxCpuSeconds) verdict += " time";
  std::printf("%-58s %8s %6lld %10s %8.1f %8.3f %8s  %s (the insert: %.3f s)\n",
              "CN_INSERT at 2147483647 on one value, saved, loaded", "-", result, "-",
              static_cast<double>(seen.max_resident) / (1 << 20), seen.cpu, "-",
              verdict.empty() ? "ok" : ("FAIL:" + verdict).c_str(), seconds);
  return verdict.empty() ? 0 : 1;
}

int RunTable(const std::string& self, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  int failures = 0;
  std::printf("%-58s %8s %6s %10s %8s %8s %8s  %s\n", "hostile input", "bytes", "result", "largest", "peak MiB",
              "CPU s", "walked", "verdict");
  const std::vector<Case> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool compound = std::strcmp(c.kind, "compound") == 0;
    const std::filesystem::path path = dir / ("case" + std::to_string(i) + (compound ? ".cfb" : ".tnv"));
    if (compound) {
      if (!WriteCompound(path.string(), c.bytes)) {
        std::printf("%s: cannot write %s\n", c.name.c_str(), path.c_str());
        return 1;
      }
    } else {
      FILE* file = std::fopen(path.c_str(), "wb");
      if (!file || std::fwrite(c.bytes.data(), 1, c.bytes.size(), file) != c.bytes.size()) {
        std::printf("%s: cannot write %s\n", c.name.c_str(), path.c_str());
        return 1;
      }
      std::fclose(file);
    }
    const Seen seen = RunOne(self, path.string(), compound ? "container" : c.kind);
    std::string verdict;
    if (!seen.exited) verdict += " crashed";
    if (seen.result != c.expected) verdict += " result";
    if (!seen.clean) verdict += " left-live-or-unclosed";
    if (seen.walked > c.max_walked) verdict += " walked";
    if (seen.largest > c.allocation_factor * std::filesystem::file_size(path) + kAllocationSlack)
      verdict += " allocation";
    if (kMeasured && seen.max_resident > kMaxResidentBytes) verdict += " memory";
    if (kMeasured && seen.cpu > kMaxCpuSeconds) verdict += " time";
    std::printf("%-58s %8zu %6lld %10zu %8.1f %8.3f %8lld  %s\n", (c.name + " (" + c.kind + ")").c_str(),
                c.bytes.size(), static_cast<long long>(seen.result), seen.largest,
                static_cast<double>(seen.max_resident) / (1 << 20), seen.cpu,
                static_cast<long long>(seen.walked), verdict.empty() ? "ok" : ("FAIL:" + verdict).c_str());
    if (!verdict.empty()) ++failures;
  }
  failures += RunInsertFar(self, dir / "far.tnv");
  std::printf(
      "hostile inputs: %zu files, %d failed (bounds: the file's size + %zu KiB for the largest single allocation, %ld "
      "MiB peak resident, %.1f s CPU%s)\n",
      cases.size(), failures, kAllocationSlack >> 10, kMaxResidentBytes >> 20, kMaxCpuSeconds,
      kMeasured ? "" : "; not measured under sanitizers");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--one") == 0) return LoadOne(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--insert-far") == 0) return InsertFarOne(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR | --one FILE container|map\n", argv[0]);
    return 2;
  }
  return RunTable("/proc/self/exe", argv[1]);
}
