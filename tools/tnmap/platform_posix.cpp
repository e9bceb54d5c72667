// tnmap's platform seam off Windows: argv and file names are UTF-8 already;
// the module is found beside the executable.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"

namespace tnmap {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // Needs argc of at least 1; with exactly 1 the range is empty.
  return std::vector<std::string>(argv + 1, argv + argc);
}

void SetUpStandardStreams() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string FileErrorText(int error) { return std::strerror(error != 0 ? error : EIO); }

TnString HostPath(const std::string& path) {
  TnString text;
  std::string_view rest(path);
  size_t bad = 0;
  // Each pass appends the well-formed text before the bad byte, then that byte as a lone low
  // surrogate, and resumes just after it. Byte 0xE9 becomes 0xDC00 + 0xE9 = U+DCE9.
  while (!AppendUtf16FromUtf8(text, rest, &bad)) {  // appended up to the byte that is not UTF-8
    text += static_cast<tn_char>(0xDC00 + static_cast<unsigned char>(rest[bad]));
    rest.remove_prefix(bad + 1);
  }
  return text;
}

std::string WhyNotOpened(const std::string& /*path*/, bool /*writing*/) { return ""; }

bool IsDevice(const std::string& /*path*/) { return false; }

std::string DeviceProblem(const std::string& /*path*/) { return ""; }

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  // A name that cannot be looked up matches nothing, not even itself. Inode numbers are unique
  // only within one device, so both fields are compared.
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

int64_t RegularFileSize(std::FILE* file) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<int64_t>(status.st_size);
}

const char* MapFile(std::FILE* file, size_t n) {
  void* bytes = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fileno(file), 0);
  // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers that
  // test for null.
  return bytes == MAP_FAILED ? nullptr : static_cast<const char*>(bytes);
}

void UnmapFile(const char* bytes, size_t n) { munmap(const_cast<char*>(bytes), n); }

void AdviseHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = 2 << 20;
  // The start is rounded up and the end down to 2 MiB boundaries, so the advice covers only whole
  // huge pages inside the buffer. A buffer at 5 MiB of 6 MiB length gives 6 to 10 MiB; one at 1
  // MiB of 2 MiB length gives begin equal to end, and no call.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) / kHugePage * kHugePage;
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only advice
#else
  (void)p;
  (void)n;
#endif
}

std::string ModulePath() {
  const char* chosen = std::getenv("TNMAP_MODULE");
  if (chosen && *chosen) return chosen;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // An executable at /opt/t/bin/tnmap gives /opt/t/lib/libtn_map.so; the path is normalized as
  // text, without checking that the file exists.
  return (self.parent_path() / ".." / "lib" / ModuleFileName()).lexically_normal().string();
}

const char* ModuleFileName() { return "libtn_map.so"; }

std::string PackageFile(const std::string& relative) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path file = (self.parent_path().parent_path() / relative).lexically_normal();
  if (!std::filesystem::is_regular_file(file, error)) return {};
  const std::filesystem::path here = std::filesystem::current_path(error);
  const std::filesystem::path below = error ? std::filesystem::path() : file.lexically_relative(here);
  // A relative path that starts with ".." leaves the current folder, so the whole path is returned
  // instead, as it is when the current folder cannot be had.
  return below.empty() || *below.begin() == ".." ? file.string() : below.string();
}

namespace {

bool ShellSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("_./-+,:@%=", c) != nullptr;
}

}  // namespace

std::string ShellQuoted(const std::string& path) {
  // An empty path needs quotes, or it would vanish from the command line.
  bool safe = !path.empty();
  for (const unsigned char c : path) safe = safe && ShellSafe(c);
  if (safe) return path;
  if (Utf16FromUtf8(path)) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Bytes that are not UTF-8 cannot be typed: $'...' spells each as \xNN.
  std::string out = "$'";
  const auto escaped = [&out](unsigned char c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  };
  for (size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      // Control characters are escaped here as well, so the quoted name stays on one line.
      if (c < 0x20 || c == 0x7F) {
        escaped(c);
      } else {
        if (c == '\'' || c == '\\') out += '\\';
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The well-formed sequence starting here, else one escaped byte.
    size_t length = 0;
    // Tries the shortest length first, so exactly one character is taken. In the three bytes a,
    // 0xE9, b, the pair 0xE9 b is not well-formed and a longer one would pass the end, so 0xE9
    // alone is escaped and the result is $'a\xE9b'.
    for (size_t n = 2; n <= 4 && length == 0 && i + n <= path.size(); ++n)
      if (Utf16FromUtf8(std::string_view(path).substr(i, n))) length = n;
    if (length) {
      out.append(path, i, length);
      i += length;
    } else {
      escaped(c);
      ++i;
    }
  }
  return out + "'";
}

}  // namespace tnmap
