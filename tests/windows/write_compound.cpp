// write_compound OUT NAME FILE...: writes the compound file OUT with ole32
// itself, holding the bytes of each FILE as a stream called NAME (pairs of
// arguments). Names and paths are taken as UTF-8.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/platform.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: write_compound OUT NAME FILE [NAME FILE]...\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::vector<unsigned char>>> streams;
  for (int i = 2; i < argc; i += 2) streams.emplace_back(argv[i], test::ReadFileBytes(argv[i + 1]));
  if (!test::WriteCompoundFile(argv[1], streams)) {
    std::fprintf(stderr, "write_compound: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
