// How the file commands (export, convert, diff) load a value file: the input
// opened as a path the module can read, and the plan of its load, which reads
// the file once first for what the load will meet.
#pragma once

#include <string>
#include <vector>

#include "files/record_reader.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/input_file.h"
#include "tools/tnmap/value_file.h"

namespace tnmap {

// Opens the input file at path; reports a failure.
bool OpenInput(const std::string& path, InputFile* input);

// How a value file is to be loaded, and what its load meets; the file, open
// (each read reads it from its start).
struct LoadPlan {
  ValueFile file;
  ReadAs as = ReadAs::kContainer;
  ReadAccount account;
  bool replaces = false;  // a Map load in which a value replaces another
};

// Opens input, chooses how it loads (options.as and the file's records) and
// reads it once so: what the load drops or changes is said on standard
// error, a line each. False when the file cannot be opened or loaded as
// asked (reported).
bool PlanLoad(const InputFile& input, const FileOptions& options, LoadPlan* plan);

}  // namespace tnmap
