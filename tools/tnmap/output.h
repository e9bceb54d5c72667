// Where tnmap's results go: standard output, with every write and the final
// flush checked, and the files that saves write, which appear whole or not
// at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tnmap {

// Writes text to standard output. False once any write has failed; the first
// failure is reported then (a closed pipe quietly, as other tools do).
bool WriteOut(std::string_view text);
// Flushes standard output; false when that or any write to it failed, the
// failure reported as for WriteOut. main calls it last.
bool FinishOut();

// Why a save to path cannot be: "it is a folder; name a file in it"; empty
// when it is no folder.
std::string FolderProblem(const std::string& path);

// The output file OUT. The reference host puts a save's file in place whole
// or not at all (refhost_commit_saves, which main switches on): the module
// saves to OUT itself. OUT "-" is standard output: the module saves to a
// temporary file in the system's temporary folder, which Commit copies there
// and which never outlives this object.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // False with the reason when OUT is a folder, or when no temporary file can
  // be made for standard output.
  bool Begin(const std::string& out, std::string* reason);
  // The file the module is to save to.
  const std::string& path() const { return path_; }
  // For standard output, copies the saved file there; false with the
  // system's reason (empty when the failure, a write to standard output, is
  // reported already).
  bool Commit(std::string* reason);

 private:
  std::string path_;
  std::string temporary_;  // for standard output, or empty
};

// The saves closed while this lives are held by the reference host
// (refhost_hold_saves) until Finish: a driver knows only after the module's
// save has closed its file whether the save is complete (the module answers
// after the close, and stops without a failed write when it refuses a value).
// The failures of closes are counted from here on.
class HeldSaves {
 public:
  HeldSaves();
  HeldSaves(const HeldSaves&) = delete;
  HeldSaves& operator=(const HeldSaves&) = delete;
  ~HeldSaves();  // removes what is held, unless Finish was called

  // Puts the files held in place when complete, else removes them. True when
  // complete and every file closed since the start was closed whole and put
  // in place; otherwise false, with the system's reason when there is one.
  bool Finish(bool complete, std::string* reason);

 private:
  int64_t failed_closes_;
  bool finished_ = false;
};

}  // namespace tnmap
