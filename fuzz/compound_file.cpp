// Compound file: the input as a whole compound file (header, FAT, DIFAT,
// mini-FAT, directory entries and their links all mutated), loaded into a
// Container through its callback; one that loaded is saved, and what it
// saved must load again into the same number of values. The seeds come from
// two independent writers (fuzz/make_compound_corpus.sh).
#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = fuzz::TempPath("whole.cfb");
  static const std::string out = fuzz::TempPath("whole-saved.tnv");
  fuzz::Begin();
  fuzz::WriteFile(in, data, size);
  fuzz::ContainerRound(CnCallback, in, out);
  fuzz::End();
  return 0;
}
