// Test support's platform seam: loading a shared library, the size of a heap
// block and writing compound files, one implementation per platform (platform_posix.cpp: dlopen and
// libgsf; platform_windows.cpp: LoadLibraryW and ole32).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Loads the shared library at path; null on failure, with *error saying why.
// The library stays loaded for the process.
void* LoadSharedLibrary(const char* path, std::string* error);
// The exported function name of library, or null.
void* SharedLibraryFunction(void* library, const char* name);

// The usable size of a block from malloc (malloc_usable_size, _msize).
size_t AllocationSize(void* block);

// Writes a compound file at path with one stream per entry (name, bytes), by
// the platform's own writer: libgsf off Windows, ole32 (StgCreateStorageEx,
// CreateStream, Write) on it. A name "storage/stream" puts the stream in a
// sub-storage of the root. sector_size is 512 or 4096 (the file's major
// version 3 or 4). False when any step fails.
bool WriteCompoundFile(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, std::vector<unsigned char>>>& streams,
                       unsigned sector_size = 512);

}  // namespace test
