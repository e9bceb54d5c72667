/*
 * Reads a regular file into a string in one call, refusing directories, devices and missing paths
 * before it opens anything.
 */
#include "tools/tnmap/read_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tnmap {

bool ReadWholeFile(const std::string& path, std::string* contents) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  // One read of the size the file has, then whatever it grew by since.
  contents->resize(static_cast<size_t>(size));
  const size_t got = std::fread(contents->data(), 1, contents->size(), file);
  contents->resize(got);
  // Only a full first read goes on, so a file that shrank keeps just the bytes got, and a size of
  // 0 still tries for more.
  if (got == size) {
    char more[4096];
    size_t n = 0;
    while ((n = std::fread(more, 1, sizeof more, file)) > 0) contents->append(more, n);
  }
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace tnmap
