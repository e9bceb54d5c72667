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
#include <iconv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>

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
    // EILSEQ (undefined) or EINVAL (cut short): one replacement per byte skipped.
    std::memcpy(dst, &kReplacement, sizeof kReplacement);
    dst += sizeof kReplacement;
    room -= sizeof kReplacement;
    ++src;
    --in_left;
  }
  return static_cast<size_t>(dst - reinterpret_cast<char*>(out)) / sizeof(char16_t);
}

// ---- plain files ----

FILE* PlainFileOpen(const tn_char* path, bool writable, uint64_t* size) {
  const std::optional<std::string> name = Utf8FromUtf16(reinterpret_cast<const char16_t*>(path));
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

// ---- compound-file streams ----

struct CompoundStream {
  GsfInput* input;
};

CompoundStream* CompoundStreamOpen(void* storage, const tn_char* name, uint32_t /*mode*/, uint64_t* size) {
  const std::optional<std::string> utf8_name = Utf8FromUtf16(reinterpret_cast<const char16_t*>(name));
  if (!utf8_name) return nullptr;
  GsfInput* input = gsf_infile_child_by_name(static_cast<GsfInfile*>(storage), utf8_name->c_str());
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
  return gsf_input_read(stream->input, n, static_cast<guint8*>(buffer)) ? n : 0;
}

bool CompoundStreamSkip(CompoundStream* stream, uint32_t offset) {
  return !gsf_input_seek(stream->input, offset, G_SEEK_CUR);  // gsf answers TRUE on failure
}

void CompoundStreamClose(CompoundStream* stream) {
  g_object_unref(stream->input);
  delete stream;
}

}  // namespace refhost
