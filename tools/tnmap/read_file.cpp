#include "tools/tnmap/read_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/tnmap/platform.h"

namespace tnmap {

bool ReadWholeFile(const std::string& path, std::string* contents) {
  std::error_code error;
  const std::filesystem::path name(std::u8string(path.begin(), path.end()));  // UTF-8 on every platform
  if (!std::filesystem::is_regular_file(name, error)) return false;
  std::FILE* file = OpenFile(path, "rb");
  if (!file) return false;
  contents->clear();
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents->append(buffer, n);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace tnmap
