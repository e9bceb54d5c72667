// Test support's platform seam: the size of a heap block, writing compound
// files and whether a folder takes files without a name, one implementation per platform (platform_posix.cpp: libgsf;
// platform_windows.cpp: ole32). The module is loaded by the client
// (refhost/client).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test {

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

// Whether a new file can be made in folder without a name until it is
// linked in (O_TMPFILE on Linux, where the file system allows it); never on
// Windows.
bool UnnamedFilesIn(const std::filesystem::path& folder);

}  // namespace test
