// Reading a whole file, the one way tnmap reads scripts, JSON and value files.
#pragma once

#include <string>

namespace tnmap {

// The bytes of the regular file at path; false when there is none or it
// cannot be read.
bool ReadWholeFile(const std::string& path, std::string* contents);

}  // namespace tnmap
