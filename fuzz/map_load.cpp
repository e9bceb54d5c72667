// Map load: the input as a plain value file, loaded into a Map through its
// callback, whose keys are then listed. A Map that loaded is saved, and what
// it saved must load again into the same number of entries.
#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = fuzz::TempPath("map.tnv");
  static const std::string out = fuzz::TempPath("map-saved.tnv");
  fuzz::Begin();
  fuzz::WriteFile(in, data, size);
  {
    fuzz::StringArgument in_path(in);
    fuzz::StringArgument out_path(out);
    fuzz::Object map(MapCallback);
    map.Do(MAP_LOAD, &in_path.value());
    const int64_t count = fuzz::CountOf(map, MAP_COUNT);
    fuzz::Release(map.Get(MAP_KEYS));
    if (map.Do(MAP_SAVE, &out_path.value()) == 1) {
      fuzz::Object again(MapCallback);
      fuzz::Check(again.Do(MAP_LOAD, &out_path.value()) == 1, "a saved Map does not load");
      fuzz::Check(fuzz::CountOf(again, MAP_COUNT) == count, "a saved Map loads another number of entries");
    }
  }
  fuzz::End();
  return 0;
}
