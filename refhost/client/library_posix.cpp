// The client's platform seam off Windows: dlopen.
#include <dlfcn.h>

#include "refhost/client/library.h"

namespace client {

void* OpenLibrary(const std::string& path, std::string* reason) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) *reason = dlerror();
  return library;
}

void* LibraryFunction(void* library, const char* name) { return dlsym(library, name); }

}  // namespace client
