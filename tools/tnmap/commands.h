// The tnmap commands. Each answers the exit status: kExitOk, kExitFailed (a
// failed operation or a damaged file, reported on standard error) or
// kExitUsage (bad usage, handled by main).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/tnmap/show.h"

namespace tnmap {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// How export and convert load and write a file.
struct FileOptions {
  std::optional<ReadAs> as;  // --as: a Container or a Map; without it, by the file's records
  bool partial = false;  // of a damaged file, write what the module read (the exit status is still 1)
  bool force = false;    // convert although the load drops or changes a value (as export reports it)
  bool compact = false;  // export: 1x1 reals and strings as bare numbers and strings
  bool bools = false;    // import: JSON's true and false as 1 and 0
};

// Runs the script at path; "-" reads standard input, and an empty path reads
// standard input, with a prompt when it is a terminal. echo: each statement
// is printed before its result.
int RunScript(const std::string& path, bool echo);
int ShowFile(const std::string& path, const ShowOptions& options);
// show FILE SELECTOR...: the values the selectors pick (selection.h), each as
// the prompt shows a value (whole with options.all).
int ShowValues(const std::string& path, const ShowOptions& options, const std::vector<std::string>& selectors);
// Writes the values of the file at path as JSON; with selectors, only the
// values they pick, in the same form (an array or an object of keys).
int ExportFile(const std::string& path, const FileOptions& options, const std::vector<std::string>& selectors);
int ImportFile(const std::string& json_path, const std::string& out_path, const FileOptions& options);
int ConvertFile(const std::string& in_path, const std::string& out_path, const FileOptions& options);
// Compares the values of two value files as the module loads them: 0 the
// same, 1 different (the first differences on standard output; with brief
// only that they differ), 2 trouble (a file that cannot be read or loaded).
int DiffFiles(const std::string& a_path, const std::string& b_path, const FileOptions& options, bool brief);

}  // namespace tnmap
