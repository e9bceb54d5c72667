// Test support's platform seam off Windows: malloc_usable_size, and compound
// files written by libgsf.
#include <gsf/gsf.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <map>

#include "tests/support/platform.h"

namespace test {

// Maps one stream list onto libgsf objects: a sink for the file, the compound file over it, a
// child for each sub-storage and a child for each stream. A failed step inside the loop only
// clears ok, so control still reaches the closing calls. Children are closed before their parent
// and the root last.
size_t AllocationSize(void* block) { return malloc_usable_size(block); }

bool WriteCompoundFile(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::vector<unsigned char>>>& streams,
                       unsigned sector_size) {
  GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
  if (!sink) return false;
  GsfOutfile* outfile = gsf_outfile_msole_new_full(sink, sector_size, 64);
  // The compound file holds its own reference to the sink, so ours is dropped at once, even when
  // making it failed.
  g_object_unref(sink);
  if (!outfile) return false;
  bool ok = true;
  std::map<std::string, GsfOutfile*> storages;  // the sub-storages made so far, by name
  for (const auto& [name, bytes] : streams) {
    GsfOutfile* parent = outfile;
    std::string leaf = name;
    // Splits at the first slash: "a/b" becomes stream "b" in storage "a".
    if (const size_t slash = name.find('/'); slash != std::string::npos) {
      GsfOutfile*& storage = storages[name.substr(0, slash)];
      if (!storage) storage = GSF_OUTFILE(gsf_outfile_new_child(outfile, name.substr(0, slash).c_str(), TRUE));
      parent = storage;
      leaf = name.substr(slash + 1);
    }
    GsfOutput* child = parent ? gsf_outfile_new_child(parent, leaf.c_str(), FALSE) : nullptr;
    // ok stands last so that a stream is still written after an earlier one failed.
    ok = child && gsf_output_write(child, bytes.size(), bytes.data()) && ok;
    if (child) {
      ok = gsf_output_close(child) && ok;
      g_object_unref(child);
    }
  }
  for (auto& [name, storage] : storages) {
    if (!storage) continue;
    ok = gsf_output_close(GSF_OUTPUT(storage)) && ok;
    g_object_unref(storage);
  }
  ok = gsf_output_close(GSF_OUTPUT(outfile)) && ok;
  g_object_unref(outfile);
  return ok;
}

bool UnnamedFilesIn(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // The file never had a name, so closing it leaves nothing in the folder.
  if (fd >= 0) close(fd);
  return fd >= 0;
#else
  (void)folder;
  return false;
#endif
}

}  // namespace test
