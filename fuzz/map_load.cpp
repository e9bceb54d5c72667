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
    client::HostValue in_path = fuzz::String(in);
    client::HostValue out_path = fuzz::String(out);
    client::Arguments load{&in_path};
    client::Arguments save{&out_path};
    client::Object map = fuzz::Made(MapCallback);
    map.Call(MAP_LOAD, load);
    const int64_t count = fuzz::CountOf(map, MAP_COUNT);
    map.Get(MAP_KEYS);  // the result released
    if (map.Call(MAP_SAVE, save).result == 1) {
      client::Object again = fuzz::Made(MapCallback);
      fuzz::Check(again.Call(MAP_LOAD, save).result == 1, "a saved Map does not load");
      fuzz::Check(fuzz::CountOf(again, MAP_COUNT) == count, "a saved Map loads another number of entries");
    }
  }
  fuzz::End();
  return 0;
}
