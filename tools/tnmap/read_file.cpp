#include "tools/tnmap/read_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tnmap {

bool ReadWholeFile(const std::string& path, std::string* contents) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace tnmap
