// tn_xlib's platform seam off Windows: text through iconv, plain files through
// stdio, compound-file streams through libgsf.
//
// iconv descriptors are opened once and kept (the host is used from one
// thread); each is reset before a conversion.
//
// Compound-file contract: the module's platform layer opens a compound file
// with libgsf and hands x_file_stream_open the storage as a GsfInfile* (from
// gsf_infile_msole_new). A stream holds its own reference on the child; the
// storage is released by the module after the handle is closed.
#include <gsf/gsf.h>
#include <gsf/gsf-infile-impl.h>
#include <iconv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "host/code_pages.h"
#include "refhost/xlib/platform.h"
#include "refhost/xlib/text.h"

namespace refhost {
namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr char16_t kReplacement = 0xFFFD;

// A descriptor kept for the process; kNoDescriptor when iconv cannot convert.
iconv_t KeptDescriptor(iconv_t& slot, bool& opened, const char* to, const char* from) {
  if (!opened) {
    slot = iconv_open(to, from);
    opened = true;
  }
  if (slot != kNoDescriptor) iconv(slot, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

iconv_t ToUtf8() {
  static iconv_t cd;
  static bool opened = false;
  return KeptDescriptor(cd, opened, "UTF-8", "UTF-16LE");
}

iconv_t ToUtf16() {
  static iconv_t cd;
  static bool opened = false;
  return KeptDescriptor(cd, opened, "UTF-16LE", "UTF-8");
}

// Converts all of in; false on any invalid or incomplete input.
bool ConvertAll(iconv_t cd, const char* in, size_t in_bytes, std::string& out) {
  if (cd == kNoDescriptor) return false;
  auto* src = const_cast<char*>(in);  // iconv's signature; it does not write there
  char chunk[4096];
  for (;;) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    const size_t rc = iconv(cd, &src, &in_bytes, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (rc != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) return false;  // EILSEQ or EINVAL: invalid or cut short
  }
  // Flush any shift state (none for these charsets, but cheap).
  char* dst = chunk;
  size_t room = sizeof chunk;
  if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
  out.append(chunk, static_cast<size_t>(dst - chunk));
  return true;
}

// The code-page descriptors opened so far, closed at the process's end.
struct CodePageDescriptors {
  std::map<unsigned, iconv_t> known;
  ~CodePageDescriptors() {
    for (const auto& entry : known)
      if (entry.second != kNoDescriptor) iconv_close(entry.second);
  }
};

// code page -> descriptor from its charset to UTF-16LE, kNoDescriptor if none.
iconv_t CodePageDescriptor(unsigned code_page) {
  static CodePageDescriptors descriptors;
  std::map<unsigned, iconv_t>& known = descriptors.known;
  auto found = known.find(code_page);
  if (found == known.end())
    found = known.emplace(code_page, iconv_open("UTF-16LE", CharsetName(code_page).c_str())).first;
  return found->second;
}

// What iconv makes of byte alone in the code page of cd: 0 when it
// converts, else EILSEQ (no character) or EINVAL (the first byte of a longer
// one).
int AloneGives(iconv_t cd, unsigned char byte) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[1] = {static_cast<char>(byte)};
  char* src = in;
  size_t in_left = 1;
  char16_t unit[2];
  auto* dst = reinterpret_cast<char*>(unit);
  size_t room = sizeof unit;
  const int gives = iconv(cd, &src, &in_left, &dst, &room) == static_cast<size_t>(-1) ? errno : 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return gives;
}

// Whether the code page of cd has characters of two bytes: a byte from 81
// to FE that begins a longer one. Asked once for each code page.
bool DoubleByte(unsigned code_page, iconv_t cd) {
  static std::map<unsigned, bool> known;
  auto found = known.find(code_page);
  if (found == known.end()) {
    bool lead = false;
    for (unsigned byte = 0x81; byte <= 0xFE && !lead; ++byte) lead = AloneGives(cd, static_cast<unsigned char>(byte)) == EINVAL;
    found = known.emplace(code_page, lead).first;
  }
  return found->second;
}

}  // namespace

// ---- text ----

std::optional<std::string> Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  if (!ConvertAll(ToUtf8(), reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t),
                  out))
    return std::nullopt;
  return out;
}

std::optional<std::u16string> Utf16FromUtf8(std::string_view bytes) {
  std::string out;
  if (!ConvertAll(ToUtf16(), bytes.data(), bytes.size(), out)) return std::nullopt;
  std::u16string text(out.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), out.data(), text.size() * sizeof(char16_t));
  return text;
}

bool CodePageSupported(unsigned code_page) { return CodePageDescriptor(code_page) != kNoDescriptor; }

size_t CodePageToUtf16(unsigned code_page, const char* in, size_t n, char16_t* out, size_t room_units) {
  const iconv_t cd = CodePageDescriptor(code_page);
  if (cd == kNoDescriptor) return 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  auto* src = const_cast<char*>(in);  // iconv's signature; it does not write there
  size_t in_left = n;
  auto* dst = reinterpret_cast<char*>(out);
  size_t room = room_units * sizeof(char16_t);
  while (in_left > 0) {
    if (iconv(cd, &src, &in_left, &dst, &room) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || room < sizeof(char16_t)) break;
    // EILSEQ (undefined) or EINVAL (cut short): one character per byte
    // skipped, as Windows reads it (ReadsAsItsOwnNumber), else U+FFFD.
    const auto byte = static_cast<unsigned char>(*src);
    const bool own = ReadsAsItsOwnNumber(byte, DoubleByte(code_page, cd)) && AloneGives(cd, byte) == EILSEQ;
    const char16_t unit = own ? byte : kReplacement;
    std::memcpy(dst, &unit, sizeof unit);
    dst += sizeof unit;
    room -= sizeof kReplacement;
    ++src;
    --in_left;
  }
  return static_cast<size_t>(dst - reinterpret_cast<char*>(out)) / sizeof(char16_t);
}

// ---- plain files ----

namespace {

// A lone surrogate U+DC80 to U+DCFF in a file name stands for the byte 80 to
// FF that is no part of UTF-8 (as Python's os.fsdecode reads such a name).
bool IsEscapedByte(std::u16string_view text, size_t i) {
  const char16_t u = text[i];
  const bool after_high = i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
  return u >= 0xDC80 && u <= 0xDCFF && !after_high;
}

// The name as the system's file functions take it, read back with the same
// escapes: UTF-8 for every well-formed part, a byte for each that is not.
std::u16string FileNameText(std::string_view bytes) {
  std::u16string text;
  const iconv_t cd = ToUtf16();
  if (cd == kNoDescriptor) return text;
  auto* src = const_cast<char*>(bytes.data());  // iconv's signature; it does not write there
  size_t left = bytes.size();
  char16_t chunk[256];
  while (left > 0) {
    auto* dst = reinterpret_cast<char*>(chunk);
    size_t room = sizeof chunk;
    const size_t rc = iconv(cd, &src, &left, &dst, &room);
    text.append(chunk, static_cast<size_t>(dst - reinterpret_cast<char*>(chunk)) / sizeof(char16_t));
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    text += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(*src));  // EILSEQ, EINVAL: one byte
    ++src;
    --left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return text;
}

// path's name as bytes for the system's file functions: its text as UTF-8,
// each escaped byte as itself. Nullopt (no file named) for another lone
// surrogate, and where the bytes would read back as other text (U+DCC3
// U+DCA4 are the bytes of "ä", another name): never another file.
std::optional<std::string> FileNameBytes(const tn_char* path) {
  const std::u16string_view text = HostText(path);
  std::string bytes;
  bool escaped = false;
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !IsEscapedByte(text, i)) continue;
    const std::optional<std::string> part = Utf8FromUtf16(text.substr(run, i - run));
    if (!part) return std::nullopt;
    bytes += *part;
    if (i < text.size()) {
      bytes += static_cast<char>(text[i] - 0xDC00);
      escaped = true;
    }
    run = i + 1;
  }
  if (escaped && FileNameText(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace

FILE* PlainFileOpen(const tn_char* path, bool writable, uint64_t* size) {
  const std::optional<std::string> name = FileNameBytes(path);
  if (!name) {
    errno = EILSEQ;
    return nullptr;
  }
  FILE* file = std::fopen(name->c_str(), writable ? "wb" : "rb");
  if (!file) return nullptr;
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    const int reason = S_ISDIR(info.st_mode) ? EISDIR : errno;
    std::fclose(file);
    errno = reason;
    return nullptr;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return file;
}

int64_t PlainFileTell(FILE* file) { return ftello(file); }

bool PlainFileSkip(FILE* file, uint32_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_CUR) == 0; }

// The file is extended (not FALLOC_FL_KEEP_SIZE: blocks kept past the end
// escape a size limit such as `ulimit -f`, which then fails only the later
// write). Reserved blocks also let the file system place a large write at
// once, which makes it several times faster.
Reservation PlainFileReserve(FILE* file, uint64_t from, uint64_t to) {
  int rc = 0;
  do {
    rc = fallocate(fileno(file), 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Reservation::kDone;
  return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? Reservation::kNoSpace : Reservation::kUnsupported;
}

bool PlainFileTruncate(FILE* file, uint64_t size) { return ftruncate(fileno(file), static_cast<off_t>(size)) == 0; }

// ---- new files put in place of old ones ----
//
// On Linux the new file is made with O_TMPFILE: it has no name while it is
// written, and is named (linkat through /proc/self/fd) only once it is
// complete. Where that is refused (a file system without it, no /proc), it
// is a named file ".NAME.RANDOM.tmp" beside the target from the start.

struct Replacement {
  std::string target;     // the file to replace, links followed
  std::string temporary;  // the new file's name; empty while it has none
  int unnamed = -1;       // the new file while it has no name
  bool existed = false;   // whether target existed at the open
};

namespace {

constexpr int kMostLinksFollowed = 40;  // as the system follows
constexpr size_t kLongestStem = 200;    // of the target's name in a temporary name: room for the rest

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the symbolic links at the end of *path (a link to a link too),
// so that *path names the file to replace, which need not exist. False with
// errno set when a link cannot be read or they loop.
bool FollowLinks(std::string* path) {
  for (int hops = 0; hops < kMostLinksFollowed; ++hops) {
    struct stat info {};
    if (lstat(path->c_str(), &info) != 0) return errno == ENOENT;  // a name not taken yet
    if (!S_ISLNK(info.st_mode)) return true;
    std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size + 1 : 256), '\0');
    for (;;) {
      const ssize_t n = readlink(path->c_str(), link.data(), link.size());
      if (n < 0) return false;
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(2 * link.size());  // the link changed meanwhile
    }
    if (link.empty()) {
      errno = ENOENT;
      return false;
    }
    const bool from_here = link[0] == '/' || path->find('/') == std::string::npos;
    *path = from_here ? link : path->substr(0, path->rfind('/') + 1) + link;  // relative to the link's folder
  }
  errno = ELOOP;
  return false;
}

uint64_t RandomBits() {
  static std::mt19937_64 random{std::random_device{}()};
  return random();
}

// A name beside target for a new file, not taken now by chance alone.
std::string TemporaryName(const std::string& target) {
  std::string stem = BaseName(target);
  if (stem.size() > kLongestStem) stem.resize(kLongestStem);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(RandomBits() & 0xFFFFFFFFFFFF));
  const std::string folder = Folder(target);
  return (folder == "/" ? "/" : folder + "/") + "." + stem + suffix;
}

// A new named file beside target, open for writing; -1 with errno set.
int NamedFile(const std::string& target, mode_t mode, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = TemporaryName(target);
    const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool UnnamedFilesPossible() {
#ifdef O_TMPFILE
  static const bool possible = access("/proc/self/fd", X_OK) == 0;  // how an unnamed file gets its name
  return possible;
#else
  return false;
#endif
}

// A new file without a name in target's folder, open for writing; -1 where
// the file system refuses it.
int UnnamedFile(const std::string& target) {
#ifdef O_TMPFILE
  if (!UnnamedFilesPossible()) return -1;
  return open(Folder(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  (void)target;
  return -1;
#endif
}

// Gives the unnamed file fd the name name; false with errno set (EEXIST
// when the name is taken).
bool NameUnnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;  // where that is allowed
}

// The old file's owner and group where the process may set them (a change
// of owner may clear the set-id bits, so before the mode), then its mode.
void KeepOwnerAndMode(int fd, const struct stat& old) {
  const bool owned = fchown(fd, old.st_uid, old.st_gid) == 0 || fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
  (void)owned;  // where neither may be set (EPERM), the new file stays the process's own
  (void)fchmod(fd, old.st_mode & 07777);
}

FILE* Stdio(int fd) {
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    const int reason = errno;
    close(fd);
    errno = reason;
  }
  return file;
}

}  // namespace

FILE* ReplacementOpen(const tn_char* path, bool unnamed, Replacement** replacement) {
  *replacement = nullptr;
  const std::optional<std::string> name = FileNameBytes(path);
  if (!name) {
    errno = EILSEQ;
    return nullptr;
  }
  std::unique_ptr<Replacement> made(new (std::nothrow) Replacement);
  if (!made) {
    errno = ENOMEM;
    return nullptr;
  }
  made->target = *name;
  if (!FollowLinks(&made->target)) return nullptr;
  struct stat old {};
  made->existed = stat(made->target.c_str(), &old) == 0;
  if (!made->existed && errno != ENOENT) return nullptr;
  if (made->existed && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  uint64_t size = 0;
  if (made->existed && !S_ISREG(old.st_mode)) return PlainFileOpen(path, true, &size);  // a device, a pipe
  // An existing file must be writable itself: a read-only file is refused,
  // not replaced. A file no one may write (mode 444) is read-only for root
  // too, who passes every access test.
  if (made->existed && faccessat(AT_FDCWD, made->target.c_str(), W_OK, AT_EACCESS) != 0) return nullptr;
  if (made->existed && (old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    errno = EACCES;
    return nullptr;
  }

  int fd = unnamed ? UnnamedFile(made->target) : -1;
  if (fd >= 0) {
    made->unnamed = fd;
    fd = fcntl(made->unnamed, F_DUPFD_CLOEXEC, 0);  // stdio's, closed with it; the unnamed file stays open
  } else {
    fd = NamedFile(made->target, made->existed ? 0600 : 0666, &made->temporary);
    if (fd < 0 && (errno == EACCES || errno == EPERM) && made->existed) {
      // The folder takes no new file, the file itself is writable: written
      // in place, as a plain save writes it.
      const int in_place = open(made->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
      return in_place < 0 ? nullptr : Stdio(in_place);
    }
  }
  if (fd < 0) {
    const int reason = errno;
    ReplacementDiscard(made.release());
    errno = reason;
    return nullptr;
  }
  if (made->existed) KeepOwnerAndMode(fd, old);
  FILE* file = Stdio(fd);
  if (!file) {
    const int reason = errno;
    ReplacementDiscard(made.release());
    errno = reason;
    return nullptr;
  }
  *replacement = made.release();
  return file;
}

bool ReplacementCommit(Replacement* replacement) {
  const std::unique_ptr<Replacement> r(replacement);
  if (r->unnamed >= 0) {
    // Named only now that it is complete: by the target's own name when that
    // was not taken, else by a temporary name beside it, for the rename.
    bool named = !r->existed && NameUnnamed(r->unnamed, r->target);
    for (int attempt = 0; !named && (attempt == 0 || errno == EEXIST) && attempt < 100; ++attempt) {
      r->temporary = TemporaryName(r->target);
      named = NameUnnamed(r->unnamed, r->temporary);
    }
    const int reason = errno;
    close(r->unnamed);
    r->unnamed = -1;
    if (!named) {
      errno = reason;
      return false;
    }
    if (r->temporary.empty()) return true;
  }
  if (std::rename(r->temporary.c_str(), r->target.c_str()) == 0) return true;
  const int reason = errno;
  unlink(r->temporary.c_str());
  errno = reason;
  return false;
}

void ReplacementDiscard(Replacement* replacement) {
  const std::unique_ptr<Replacement> r(replacement);
  if (r->unnamed >= 0) close(r->unnamed);  // an unnamed file goes with its last descriptor
  if (!r->temporary.empty()) unlink(r->temporary.c_str());
}

// ---- compound-file streams ----

struct CompoundStream {
  GsfInput* input;
};

namespace {

// libgsf's own warnings ("libgsf:msole-WARNING ...") are not written while it
// reads a stream: the reader's result says what failed, in the host's words.
// (The child is looked up by index with an error to take, so that no
// warning of libgsf's without a domain is written either.)
void DropMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

class QuietLibgsf {
 public:
  QuietLibgsf() {
    for (size_t i = 0; i < kDomains; ++i) ids_[i] = g_log_set_handler(kDomain[i], kLevels, DropMessage, nullptr);
  }
  ~QuietLibgsf() {
    for (size_t i = 0; i < kDomains; ++i) g_log_remove_handler(kDomain[i], ids_[i]);
  }
  QuietLibgsf(const QuietLibgsf&) = delete;
  QuietLibgsf& operator=(const QuietLibgsf&) = delete;

 private:
  static constexpr GLogLevelFlags kLevels =
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_MESSAGE);
  static constexpr size_t kDomains = 2;
  static constexpr const char* kDomain[kDomains] = {"libgsf:msole", "libgsf"};
  guint ids_[kDomains] = {};
};

GsfInput* ChildNamed(GsfInfile* storage, const std::string& name) {
  const int children = gsf_infile_num_children(storage);
  for (int i = 0; i < children; ++i) {
    const char* child = gsf_infile_name_by_index(storage, i);
    if (!child || name != child) continue;
    GError* error = nullptr;
    GsfInput* input = GSF_INFILE_CLASS(G_OBJECT_GET_CLASS(storage))->child_by_index(storage, i, &error);  // the error taken, not written
    if (error) g_error_free(error);
    return input;
  }
  return nullptr;
}

}  // namespace

CompoundStream* CompoundStreamOpen(void* storage, const tn_char* name, uint32_t /*mode*/, uint64_t* size) {
  const std::optional<std::string> utf8_name = Utf8FromUtf16(reinterpret_cast<const char16_t*>(name));
  if (!utf8_name) return nullptr;
  QuietLibgsf quiet;
  GsfInput* input = ChildNamed(static_cast<GsfInfile*>(storage), *utf8_name);
  if (!input) return nullptr;
  auto* stream = new (std::nothrow) CompoundStream{input};
  if (!stream) {
    g_object_unref(input);
    return nullptr;
  }
  *size = static_cast<uint64_t>(gsf_input_size(input));
  return stream;
}

size_t CompoundStreamRead(CompoundStream* stream, void* buffer, size_t n) {
  QuietLibgsf quiet;
  return gsf_input_read(stream->input, n, static_cast<guint8*>(buffer)) ? n : 0;
}

bool CompoundStreamSkip(CompoundStream* stream, uint32_t offset) {
  QuietLibgsf quiet;
  return !gsf_input_seek(stream->input, offset, G_SEEK_CUR);  // gsf answers TRUE on failure
}

void CompoundStreamClose(CompoundStream* stream) {
  g_object_unref(stream->input);
  delete stream;
}

}  // namespace refhost
