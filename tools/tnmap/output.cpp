#include "tools/tnmap/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/tnmap/host.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/read_file.h"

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

bool OutputFile::Begin(const std::string& out, std::string* reason) {
  out_ = out;
  if (out == "-") return MakeTemporaryFile("", "tnmap-output", &temporary_, reason);
  const std::filesystem::path target = PathOf(out);
  const std::filesystem::path folder = target.parent_path();
  if (!MakeTemporaryFile(folder.empty() ? "." : Utf8Of(folder), "." + Utf8Of(target.filename()), &temporary_,
                         reason))
    return false;
  std::error_code error;  // an existing OUT keeps its permissions
  const std::filesystem::file_status status = std::filesystem::status(target, error);
  if (!error && std::filesystem::is_regular_file(status))
    std::filesystem::permissions(PathOf(temporary_), status.permissions(), error);
  return true;
}

bool OutputFile::Commit(std::string* reason) {
  if (out_ != "-") {
    std::error_code error;
    std::filesystem::rename(PathOf(temporary_), PathOf(out_), error);
    if (error) {
      *reason = error.message();
      return false;
    }
    temporary_.clear();
    return true;
  }
  FILE* in = OpenFile(temporary_, "rb");
  if (!in) {
    *reason = std::strerror(errno);
    return false;
  }
  std::vector<char> piece(1 << 20);
  bool ok = true;
  for (size_t got = 0; ok && (got = std::fread(piece.data(), 1, piece.size(), in)) > 0;)
    ok = WriteOut(std::string_view(piece.data(), got));
  if (ok && std::ferror(in)) {
    *reason = std::strerror(errno);
    ok = false;
  }
  std::fclose(in);
  return ok && FinishOut();
}

}  // namespace tnmap
