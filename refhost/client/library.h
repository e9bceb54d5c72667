// The client's platform seam: a shared library loaded the way the host loads
// one, one file per platform (library_posix.cpp: dlopen; library_windows.cpp:
// LoadLibraryW).
#pragma once

#include <string>

namespace client {

// Loads the library at path (UTF-8) for the rest of the process; null with
// the system's reason in *reason.
void* OpenLibrary(const std::string& path, std::string* reason);
// The function name that library exports, or null.
void* LibraryFunction(void* library, const char* name);

}  // namespace client
