// Compound load: the input as the stream "Container 1" of a compound file
// (written with libgsf), loaded into a Container through its callback.
#include <gsf/gsf.h>

#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

namespace {

void WriteCompound(const std::string& path, const uint8_t* data, size_t size) {
  GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
  fuzz::Check(sink != nullptr, "cannot write the compound file");
  GsfOutfile* outfile = gsf_outfile_msole_new(sink);
  g_object_unref(sink);
  GsfOutput* child = gsf_outfile_new_child(outfile, "Container 1", FALSE);
  fuzz::Check(child != nullptr, "cannot make the stream");
  fuzz::Check(size == 0 || gsf_output_write(child, size, data), "cannot write the stream");
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(outfile));
  g_object_unref(outfile);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = fuzz::TempPath("container.cfb");
  fuzz::Begin();
  WriteCompound(in, data, size);
  {
    client::HostValue in_path = fuzz::String(in);
    client::Arguments load{&in_path};
    client::Object container = fuzz::Made(CnCallback);
    container.Call(CN_LOAD, load);
    container.Get(CN_COUNT);  // the result released
  }
  fuzz::End();
  return 0;
}
