// Reading the files tnmap is given: whole (scripts, JSON) or as a path the
// module can open (value files), with the system's reason when it cannot.
#pragma once

#include <filesystem>
#include <string>

namespace tnmap {

// tnmap's paths are UTF-8 on every platform; these are the same paths for
// std::filesystem, and back.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// The bytes of the file at path ("-": standard input); false with the
// system's reason ("No such file or directory", "Is a directory") when it
// cannot be read.
bool ReadWholeFile(const std::string& path, std::string* contents, std::string* reason);

// An input file as a path that the module and tnmap can each open and read
// from the start: the file itself when it is a regular file whose name is
// UTF-8; a link to it under a UTF-8 name when its name is not; otherwise
// (standard input for "-", a pipe, a device) a copy in a temporary file. The
// link or copy is removed when this is destroyed.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // False with the system's reason when path cannot be read.
  bool Open(const std::string& path, std::string* reason);
  // The path to open (the copy, if one was made).
  const std::string& path() const { return path_; }
  // The name to show in messages: the path as given, "standard input" for "-".
  const std::string& shown() const { return shown_; }
  bool is_stdin() const { return is_stdin_; }

 private:
  std::string path_;
  std::string shown_;
  std::string copy_;  // the temporary link or copy, or empty
  bool is_stdin_ = false;
};

// The path of a new, empty temporary file in folder (the system's temporary
// folder when empty), named after stem; false with the system's reason.
bool MakeTemporaryFile(const std::string& folder, const std::string& stem, std::string* path, std::string* reason);

}  // namespace tnmap
