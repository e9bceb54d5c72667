// Container load: the input as a plain value file, loaded into a Container
// through its callback. A Container that loaded is saved, and what it saved
// must load again into the same number of values.
#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = fuzz::TempPath("container.tnv");
  static const std::string out = fuzz::TempPath("container-saved.tnv");
  fuzz::Begin();
  fuzz::WriteFile(in, data, size);
  fuzz::ContainerRound(CnCallback, in, out);
  fuzz::End();
  return 0;
}
