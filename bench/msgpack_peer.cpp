// The msgpack-c peer: a map<string, double> of n entries (the Map
// benchmark's keys and values), packed, then unpacked and converted, timed.
// Prints one JSON object: {"msgpack_unpack_convert_ns": {"N": ns per entry}}.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <msgpack.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::printf("{\"msgpack_unpack_convert_ns\": {");
  for (int a = 1; a < argc; ++a) {
    const size_t n = std::strtoull(argv[a], nullptr, 10);
    std::map<std::string, double> source;
    for (size_t i = 0; i < n; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "key%08zu", i);
      source.emplace(key, static_cast<double>(i) + 0.25);
    }
    msgpack::sbuffer packed;
    msgpack::pack(packed, source);
    std::vector<double> times;
    for (int rep = 0; rep < 3; ++rep) {
      const auto start = std::chrono::steady_clock::now();
      msgpack::object_handle handle = msgpack::unpack(packed.data(), packed.size());
      std::map<std::string, double> converted = handle.get().as<std::map<std::string, double>>();
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (converted.size() != n) return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("%s\"%zu\": %.3f", a > 1 ? ", " : "", n, times[1] * 1e9 / static_cast<double>(n));
  }
  std::printf("}}\n");
  return 0;
}
