// Where tnmap's results go: standard output, with every write and the final
// flush checked, and the output file of convert and import, which appears
// whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace tnmap {

// Writes text to standard output. False once any write has failed; the first
// failure is reported then (a closed pipe quietly, as other tools do).
bool WriteOut(std::string_view text);
// Flushes standard output; false when that or any write to it failed, the
// failure reported as for WriteOut. main calls it last.
bool FinishOut();

// The output file OUT: the module saves into a temporary file in OUT's folder,
// which Commit renames into place only when the save is complete, so a failure
// leaves an existing OUT as it was. OUT "-" is standard output: the temporary
// file is in the system's temporary folder and Commit copies it there. The
// temporary file never outlives this object.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // False with the system's reason when no temporary file can be made there.
  bool Begin(const std::string& out, std::string* reason);
  // The file the module is to save to.
  const std::string& path() const { return temporary_; }
  // False with the system's reason when the file cannot be put in place
  // (empty when the failure, a write to standard output, is reported already).
  bool Commit(std::string* reason);

 private:
  std::string out_;
  std::string temporary_;
};

}  // namespace tnmap
