// Test support's platform seam off Windows: dlopen, malloc_usable_size, and
// compound files written by libgsf.
#include <dlfcn.h>
#include <gsf/gsf.h>
#include <malloc.h>

#include "tests/support/platform.h"

namespace test {

void* LoadSharedLibrary(const char* path, std::string* error) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) *error = dlerror();
  return library;
}

void* SharedLibraryFunction(void* library, const char* name) { return dlsym(library, name); }

size_t AllocationSize(void* block) { return malloc_usable_size(block); }

bool WriteCompoundFile(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::vector<unsigned char>>>& streams) {
  GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
  if (!sink) return false;
  GsfOutfile* outfile = gsf_outfile_msole_new(sink);
  g_object_unref(sink);
  bool ok = true;
  for (const auto& [name, bytes] : streams) {
    GsfOutput* child = gsf_outfile_new_child(outfile, name.c_str(), FALSE);
    ok = child && gsf_output_write(child, bytes.size(), bytes.data()) && ok;
    if (child) {
      ok = gsf_output_close(child) && ok;
      g_object_unref(child);
    }
  }
  ok = gsf_output_close(GSF_OUTPUT(outfile)) && ok;
  g_object_unref(outfile);
  return ok;
}

}  // namespace test
