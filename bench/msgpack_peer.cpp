// The msgpack-c peer, one measurement per command: reads "unpack N" lines on
// stdin and answers each with the seconds that unpacking and converting a
// packed map<string, double> of n entries took (the Map benchmark's keys and
// values). Started once by module_bench.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <msgpack.hpp>
#include <string>

namespace {

msgpack::sbuffer Packed(size_t n) {
  std::map<std::string, double> source;
  for (size_t i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "key%08zu", i);
    source.emplace(key, static_cast<double>(i) + 0.25);
  }
  msgpack::sbuffer packed;
  msgpack::pack(packed, source);
  return packed;
}

}  // namespace

int main() {
  std::map<size_t, msgpack::sbuffer> packed;
  char line[128];
  size_t n = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::sscanf(line, "unpack %zu", &n) != 1) return 2;
    auto at = packed.find(n);
    if (at == packed.end()) at = packed.emplace(n, Packed(n)).first;
    const auto start = std::chrono::steady_clock::now();
    msgpack::object_handle handle = msgpack::unpack(at->second.data(), at->second.size());
    const auto converted = handle.get().as<std::map<std::string, double>>();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (converted.size() != n) return 1;
    std::printf("%.9f\n", seconds);
    std::fflush(stdout);
  }
  return 0;
}
