/*
 * Sends results to standard output and manages where a save lands. Writes go through one sticky
 * failure flag, so the first failed write or flush makes later ones return false at once. For "-",
 * Begin names a temporary file, Commit copies it out in pieces and flushes, and the destructor
 * removes it. HeldSaves brackets a save: its constructor starts the hold, and Finish or else the
 * destructor settles it.
 */
#include "tools/tnmap/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "refhost/refhost_control.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/input_file.h"

namespace tnmap {
namespace {

bool g_out_failed = false;

// Reports the first failure of standard output; a closed pipe (the reader
// has all it wants, as with `| head`) is not worth a message.
void OutFailed(int error) {
  if (g_out_failed) return;
  g_out_failed = true;
  if (error != EPIPE) PrintError(std::string("standard output: ") + std::strerror(error != 0 ? error : EIO));
}

}  // namespace

bool WriteOut(std::string_view text) {
  if (g_out_failed) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) OutFailed(errno);
  return !g_out_failed;
}

bool FinishOut() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) OutFailed(errno);
  return !g_out_failed;
}

OutputFile::~OutputFile() {
  if (temporary_.empty()) return;
  std::error_code error;
  std::filesystem::remove(PathOf(temporary_), error);
}

std::string FolderProblem(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(PathOf(path), error) ? "it is a folder; name a file in it" : "";
}

bool OutputFile::Begin(const std::string& out, std::string* reason) {
  if (out != "-") {
    *reason = DeviceProblem(out);
    if (!reason->empty()) *reason += "; - writes standard output";
    // Reached with an empty reason only when the name is no device, so a device's message is not
    // overwritten.
    if (reason->empty()) *reason = FolderProblem(out);
    if (!reason->empty()) return false;
    path_ = out;
    return true;
  }
  if (!MakeTemporaryFile("", "tnmap-output", &temporary_, reason)) return false;
  // temporary_ is set only on this branch, so the destructor can never remove a file the user
  // named.
  path_ = temporary_;
  return true;
}

bool OutputFile::Commit(std::string* reason) {
  if (temporary_.empty()) return true;
  FILE* in = OpenFile(temporary_, "rb");
  if (!in) {
    *reason = FileErrorText(errno);
    return false;
  }
  std::vector<char> piece(1 << 20);
  bool ok = true;
  for (size_t got = 0; ok && (got = std::fread(piece.data(), 1, piece.size(), in)) > 0;)
    ok = WriteOut(std::string_view(piece.data(), got));
  if (ok && std::ferror(in)) {
    *reason = FileErrorText(errno);
    ok = false;
  }
  std::fclose(in);
  // A failed write leaves reason untouched, since OutFailed has dealt with it.
  return ok && FinishOut();
}

HeldSaves::HeldSaves() : failed_closes_(refhost_failed_closes()) {
  refhost_clear_file_error();
  refhost_hold_saves();
}

HeldSaves::~HeldSaves() {
  if (!finished_) refhost_settle_saves(0);
}

bool HeldSaves::Finish(bool complete, std::string* reason) {
  // Set before settling, so the destructor does not settle a second time.
  finished_ = true;
  // A close that failed removed its file already; then nothing is put in place.
  const bool closed = refhost_failed_closes() == failed_closes_;
  // Settling runs even after a failure, with 0 to discard what is held: if the count of failed
  // closes went from 3 to 4, closed is false and 0 is passed.
  const bool settled = refhost_settle_saves(complete && closed ? 1 : 0) == 0;
  if (complete && closed && settled) return true;
  *reason = refhost_last_file_error();
  return false;
}

}  // namespace tnmap
