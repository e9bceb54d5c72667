// tnmap's platform seam off Windows: argv and file names are UTF-8 already;
// the module is dlopen()ed from beside the executable.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/tnmap/platform.h"

namespace tnmap {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void SetUpStandardStreams() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string ModulePath() {
  const char* chosen = std::getenv("TNMAP_MODULE");
  if (chosen && *chosen) return chosen;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (self.parent_path() / ".." / "lib" / ModuleFileName()).lexically_normal().string();
}

const char* ModuleFileName() { return "libtn_map.so"; }

void* LoadSharedLibrary(const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) *error = dlerror();
  return library;
}

void* SharedLibraryFunction(void* library, const char* name) { return dlsym(library, name); }

}  // namespace tnmap
