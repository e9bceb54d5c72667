// The platform seam off Windows: a fixed ANSI code page, and compound files
// read with libgsf. A storage is a GsfInfile* (gsf_infile_msole_new over
// gsf_input_stdio_new), which the host's x_file_stream_open takes.
#include <gsf/gsf.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/code_pages.h"
#include "platform/platform.h"

namespace {

// Windows-1252: what the files of versions 1 and 2 mostly came from.
constexpr unsigned kDefaultAnsiCodePage = 1252;

// The first bytes of every compound file.
constexpr unsigned char kCompoundSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// path as the UTF-8 file name the C library and libgsf take; false for null
// or text that is not UTF-16.
bool FileNameOf(const tn_char* path, std::string* name) {
  if (!path) return false;
  gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(path), -1, nullptr, nullptr, nullptr);
  if (!utf8) return false;
  bool ok = true;
  try {
    name->assign(utf8);
  } catch (...) {
    ok = false;
  }
  g_free(utf8);
  return ok;
}

}  // namespace

unsigned AnsiCodePage() { return kDefaultAnsiCodePage; }

size_t AnsiTextLength(const char* text) { return text ? std::strlen(text) : 0; }

namespace {

// True when charset defines no character for byte as one byte on its own
// (not the first byte of a longer character).
bool UndefinedAlone(const std::string& charset, unsigned char byte) {
  iconv_t cd = iconv_open("UTF-16LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char in[1] = {static_cast<char>(byte)};
  char* src = in;
  size_t in_left = 1;
  char out[4];
  char* dst = out;
  size_t room = sizeof out;
  const bool undefined = iconv(cd, &src, &in_left, &dst, &room) == static_cast<size_t>(-1) && errno == EILSEQ;
  iconv_close(cd);
  return undefined;
}

}  // namespace

bool AnsiRoundTrips(const char* bytes, const tn_char* text, unsigned code_page) {
  if (!bytes || !text) return false;
  const std::string charset = code_page == 65001 ? "UTF-8" : "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open(charset.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  size_t units = 0;
  while (text[units]) ++units;
  const size_t expected = std::strlen(bytes);
  std::string out(expected + 16, '\0');  // room for the bytes and a little more, to see a longer result
  auto* in = reinterpret_cast<char*>(const_cast<tn_char*>(text));  // iconv's signature; it does not write there
  size_t in_left = units * sizeof(tn_char);
  char* dst = out.data();
  size_t room = out.size();
  bool converted = true;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &room) != static_cast<size_t>(-1)) break;
    // A character U+0080 to U+009F that the code page lacks is written back
    // as the byte of its number where that byte is undefined (the read's rule).
    tn_char unit;
    std::memcpy(&unit, in, sizeof unit);
    if (errno != EILSEQ || room == 0 || !ReadsAsItsOwnNumber(unit) ||
        !UndefinedAlone(charset, static_cast<unsigned char>(unit))) {
      converted = false;
      break;
    }
    *dst++ = static_cast<char>(unit);
    --room;
    in += sizeof unit;
    in_left -= sizeof unit;
  }
  iconv_close(cd);
  const size_t produced = out.size() - room;
  return converted && produced == expected && std::memcmp(out.data(), bytes, expected) == 0;
}

bool IsCompoundFile(const tn_char* path) {
  std::string name;
  if (!FileNameOf(path, &name)) return false;
  // The signature's bytes alone, with no stream buffer: every Container load asks.
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[sizeof kCompoundSignature];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(fd, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == sizeof head && std::memcmp(head, kCompoundSignature, sizeof head) == 0;
}

void* CompoundStorageOpen(const tn_char* path) {
  std::string name;
  if (!FileNameOf(path, &name)) return nullptr;
  GsfInput* input = gsf_input_stdio_new(name.c_str(), nullptr);
  if (!input) return nullptr;
  GsfInfile* storage = gsf_infile_msole_new(input, nullptr);
  g_object_unref(input);  // the storage holds its own reference
  return storage;
}

void CompoundStorageRelease(void* storage) {
  if (storage) g_object_unref(static_cast<GsfInfile*>(storage));
}

bool FileSizeOf(const tn_char* path, uint64_t* size) {
  std::string name;
  if (!FileNameOf(path, &name)) return false;
  struct stat status {};
  const bool known = stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0;
  if (known) *size = static_cast<uint64_t>(status.st_size);
  return known;
}

bool CompoundStreamSize(void* storage, const tn_char* name, uint64_t* size) {
  std::string child_name;
  if (!storage || !FileNameOf(name, &child_name)) return false;
  GsfInput* child = gsf_infile_child_by_name(static_cast<GsfInfile*>(storage), child_name.c_str());
  if (!child) return false;
  const gsf_off_t bytes = gsf_input_size(child);
  g_object_unref(child);
  if (bytes < 0) return false;
  *size = static_cast<uint64_t>(bytes);
  return true;
}

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = 2 * kHugePage;
size_t RoundedToHugePages(size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* TableAlloc(size_t n) {
  if (n < kHugeFrom) return ::operator new(n);
  if (n > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* p = std::aligned_alloc(kHugePage, RoundedToHugePages(n));
  if (!p) throw std::bad_alloc();
  madvise(p, RoundedToHugePages(n), MADV_HUGEPAGE);  // only advice: a refusal changes nothing
  return p;
}

void TableFree(void* p, size_t n) noexcept {
  if (n < kHugeFrom) ::operator delete(p);
  else std::free(p);
}

void* ZeroPagesAlloc(size_t n) noexcept {
  // No swap is reserved for the whole: only the pages written are ever backed.
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (n >= kHugeFrom) madvise(p, n, MADV_HUGEPAGE);  // only advice, as for TableAlloc
  return p;
}

void ZeroPagesFree(void* p, size_t n) noexcept {
  if (p) munmap(p, n);
}

size_t ZeroPagesTrim(void* p, size_t n, size_t keep) noexcept {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t kept = (keep + page - 1) / page * page;
  if (kept >= n || munmap(static_cast<char*>(p) + kept, n - kept) != 0) return n;
  return kept;
}
