// write_compound [--sectors 4096] OUT NAME FILE...: writes the compound file
// OUT with ole32 itself, holding the bytes of each FILE as a stream called
// NAME (pairs of arguments; "storage/stream" puts the stream in a sub-storage).
// Sectors are 512 bytes unless --sectors 4096 is given. Names and paths are
// taken as UTF-8.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/platform.h"

int main(int argc, char** argv) {
  unsigned sector_size = 512;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--sectors") == 0) {
    sector_size = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    first = 3;
  }
  if (argc - first < 3 || (argc - first) % 2 != 1 || (sector_size != 512 && sector_size != 4096)) {
    std::fprintf(stderr, "usage: write_compound [--sectors 4096] OUT NAME FILE [NAME FILE]...\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::vector<unsigned char>>> streams;
  for (int i = first + 1; i < argc; i += 2) streams.emplace_back(argv[i], test::ReadFileBytes(argv[i + 1]));
  if (!test::WriteCompoundFile(argv[first], streams, sector_size)) {
    std::fprintf(stderr, "write_compound: cannot write %s\n", argv[first]);
    return 1;
  }
  return 0;
}
