#include "tools/tnmap/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

constexpr size_t kCopyPiece = 1 << 20;

std::string SystemReason(int error) { return FileErrorText(error); }

constexpr const char* kFolder = "it is a folder";

// Appends everything in to out; false with the reason when a read fails.
// What is read goes straight into out: a regular file's size is known, so
// out is sized once (on huge pages when large) and read into in one go;
// anything else grows it by pieces.
bool ReadAll(FILE* in, std::string* out, std::string* reason) {
  constexpr size_t kLargeText = 8 << 20;
  const int64_t expected = RegularFileSize(in);
  size_t have = out->size();
  if (expected > 0 && static_cast<uint64_t>(expected) < out->max_size() - have - 1) {
    const size_t want = have + static_cast<size_t>(expected) + 1;  // one more, to see the end
    out->reserve(want);
    if (want >= kLargeText) AdviseHugePages(out->data(), out->capacity());
  }
  for (;;) {
    if (out->capacity() - have < kCopyPiece / 2) out->reserve(std::max(2 * out->capacity(), have + kCopyPiece));
    out->resize(out->capacity());
    const size_t room = out->size() - have;
    const size_t got = std::fread(out->data() + have, 1, room, in);
    have += got;
    if (got < room) break;
  }
  out->resize(have);
  if (!std::ferror(in)) return true;
  *reason = SystemReason(errno);
  return false;
}

// Copies everything in to the file at path; false with the reason.
bool CopyTo(FILE* in, const std::string& path, std::string* reason) {
  FILE* out = OpenFile(path, "wb");
  if (!out) {
    *reason = SystemReason(errno);
    return false;
  }
  std::vector<char> piece(kCopyPiece);
  bool ok = true;
  for (;;) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), in);
    if (got > 0 && std::fwrite(piece.data(), 1, got, out) != got) {
      *reason = SystemReason(errno);
      ok = false;
      break;
    }
    if (got < piece.size()) break;
  }
  if (ok && std::ferror(in)) {
    *reason = SystemReason(errno);
    ok = false;
  }
  if (std::fclose(out) != 0 && ok) {
    *reason = SystemReason(errno);
    ok = false;
  }
  return ok;
}


}  // namespace

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool ReadWholeFile(const std::string& path, std::string* contents, std::string* reason) {
  contents->clear();
  if (path == "-") return ReadAll(stdin, contents, reason);
  std::error_code error;
  if (std::filesystem::is_directory(PathOf(path), error)) {
    *reason = kFolder;
    return false;
  }
  if (*reason = DeviceProblem(path); !reason->empty()) {
    *reason += "; - reads standard input";
    return false;
  }
  FILE* in = OpenFile(path, "rb");
  if (!in) {
    *reason = SystemReason(errno);
    return false;
  }
  const bool ok = ReadAll(in, contents, reason);
  std::fclose(in);
  return ok;
}

bool MakeTemporaryFile(const std::string& folder, const std::string& stem, std::string* path, std::string* reason) {
  std::error_code error;
  const std::filesystem::path where = folder.empty() ? std::filesystem::temp_directory_path(error) : PathOf(folder);
  if (error) {
    *reason = error.message();
    return false;
  }
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFF));
    const std::string candidate = Utf8Of(where / PathOf(stem + suffix));
    if (std::filesystem::exists(PathOf(candidate), error)) continue;  // 48 random bits: taken only by chance
    FILE* file = OpenFile(candidate, "wb");
    if (!file) {
      *reason = SystemReason(errno);
      return false;
    }
    std::fclose(file);
    *path = candidate;
    return true;
  }
  *reason = SystemReason(EEXIST);
  return false;
}

InputFile::~InputFile() {
  if (copy_.empty()) return;
  std::error_code error;
  std::filesystem::remove(PathOf(copy_), error);
}

bool InputFile::Open(const std::string& path, std::string* reason) {
  is_stdin_ = path == "-";
  shown_ = is_stdin_ ? "standard input" : path;
  if (!is_stdin_ && IsDevice(path)) {  // NUL, read as a device is (no status to be had)
    if (*reason = DeviceProblem(path); !reason->empty()) {
      *reason += "; - reads standard input";
      return false;
    }
  } else if (!is_stdin_) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(PathOf(path), error);
    if (error) {  // the reason as opening it gives it
      FILE* in = OpenFile(path, "rb");
      *reason = in ? error.message() : SystemReason(errno);
      if (in) std::fclose(in);
      return false;
    }
    if (std::filesystem::is_directory(status)) {
      *reason = kFolder;
      return false;
    }
    if (std::filesystem::is_regular_file(status)) {
      if (Utf16FromUtf8(path)) {
        path_ = path;
        return true;
      }
      // A name that is not UTF-8 cannot reach the module (its paths are
      // UTF-16): a link under a UTF-8 name stands for it, else a copy.
      std::string link;
      if (MakeTemporaryFile("", "tnmap-input", &link, reason)) {
        copy_ = link;
        std::filesystem::remove(PathOf(link), error);
        std::filesystem::create_symlink(std::filesystem::absolute(PathOf(path), error), PathOf(link), error);
        if (!error) {
          path_ = link;
          return true;
        }
      }
    }
  }
  FILE* in = is_stdin_ ? stdin : OpenFile(path, "rb");
  if (!in) {
    *reason = SystemReason(errno);
    return false;
  }
  bool ok = MakeTemporaryFile("", "tnmap-input", &copy_, reason) && CopyTo(in, copy_, reason);
  if (!is_stdin_) std::fclose(in);
  if (!ok) return false;
  path_ = copy_;
  return true;
}

}  // namespace tnmap
