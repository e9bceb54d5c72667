// The platform seam off Windows: a fixed ANSI code page, and compound files
// read with libgsf. A storage is a GsfInfile* (gsf_infile_msole_new over
// gsf_input_stdio_new), which the host's x_file_stream_open takes.
#include <gsf/gsf.h>
#include <gsf/gsf-infile-impl.h>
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
#include <utility>
#include <vector>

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

// libgsf's own warnings ("libgsf:msole-WARNING ...") are not passed on while
// it reads for the module: the module's answer, and its host's words, say
// what failed. (Children are looked up by index with an error to take, so
// that no warning of libgsf's without a domain is written either.)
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

// The child of storage named name, by index (see QuietLibgsf); null when
// there is none or it cannot be opened.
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

unsigned AnsiCodePage() { return kDefaultAnsiCodePage; }

size_t AnsiTextLength(const char* text) { return text ? std::strlen(text) : 0; }

namespace {

// What iconv makes of byte alone in the code page of cd: 0 when it
// converts, else EILSEQ (no character) or EINVAL (the first byte of a longer
// one).
int AloneGives(iconv_t cd, unsigned char byte) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[1] = {static_cast<char>(byte)};
  char* src = in;
  size_t in_left = 1;
  char out[4];
  char* dst = out;
  size_t room = sizeof out;
  return iconv(cd, &src, &in_left, &dst, &room) == static_cast<size_t>(-1) ? errno : 0;
}

// True when charset reads byte as the character of its own number
// (host/code_pages.h): it defines no character for the byte alone, and the
// byte is one that so reads in a code page of its kind.
bool ReadsAsItsOwnNumberIn(const std::string& charset, unsigned char byte) {
  iconv_t cd = iconv_open("UTF-16LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  bool double_byte = false;
  for (unsigned lead = 0x81; lead <= 0xFE && !double_byte; ++lead)
    double_byte = AloneGives(cd, static_cast<unsigned char>(lead)) == EINVAL;
  const bool own = ReadsAsItsOwnNumber(byte, double_byte) && AloneGives(cd, byte) == EILSEQ;
  iconv_close(cd);
  return own;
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
    if (errno != EILSEQ || room == 0 || unit > 0xFF || !ReadsAsItsOwnNumberIn(charset, static_cast<unsigned char>(unit))) {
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

namespace {

// The header fields that decide whether a compound file is read
// (docs/format.md, "Damaged compound files").
constexpr size_t kHeaderBytes = 512;
constexpr size_t kSectorShiftAt = 30, kMiniSectorShiftAt = 32, kFatSectorsAt = 44, kFirstDirectoryAt = 48, kFirstMiniFatAt = 60,
                 kDifatSectorsAt = 72, kHeaderDifatAt = 76;
constexpr unsigned kHeaderDifatEntries = 109;
constexpr unsigned kMiniSectorShift = 6;
constexpr size_t kCutoffAt = 56;
constexpr uint32_t kCutoff = 4096;  // streams below it lie in the mini stream
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr size_t kEntryTypeAt = 66;
constexpr unsigned char kRootEntry = 5;

uint32_t LittleEndian(const unsigned char* p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = value << 8 | p[i];
  return value;
}

// What the file's header asks of a reader, checked before libgsf reads it,
// which takes any mini sector size or cutoff and a directory without its
// root entry.
struct HeaderCheck {
  unsigned char header[kHeaderBytes] = {};
  bool readable = false;
  uint32_t fat_sectors = 0;  // the count the FAT is read with
  bool count_replaced = false;  // the header counts as many FAT sectors as the file has, or more
};

HeaderCheck CheckHeader(int fd, uint64_t file_size) {
  HeaderCheck check;
  unsigned char* header = check.header;
  if (pread(fd, header, kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes)) return check;
  const unsigned shift = LittleEndian(header + kSectorShiftAt, 2);
  if ((shift != 9 && shift != 12) || LittleEndian(header + kMiniSectorShiftAt, 2) != kMiniSectorShift ||
      LittleEndian(header + kCutoffAt, 4) != kCutoff)
    return check;
  const uint64_t sector = uint64_t{1} << shift;
  const uint64_t sectors = file_size / sector - (file_size % sector == 0 ? 1 : 0);  // after the header's own
  check.fat_sectors = LittleEndian(header + kFatSectorsAt, 4);
  if (check.fat_sectors >= sectors) {
    // The FAT sectors the header lists before its first free entry; with a
    // DIFAT chain as well, no count can be had.
    uint32_t listed = 0;
    while (listed < kHeaderDifatEntries && LittleEndian(header + kHeaderDifatAt + 4 * listed, 4) != kFreeSector) ++listed;
    if (listed == kHeaderDifatEntries || LittleEndian(header + kDifatSectorsAt, 4) != 0) return check;
    check.fat_sectors = listed;
    check.count_replaced = true;
  }
  // Entry 0 of the directory, at the start of its first sector, is the root.
  const uint64_t first_directory = LittleEndian(header + kFirstDirectoryAt, 4);
  unsigned char type = 0;
  if (first_directory >= sectors ||
      pread(fd, &type, 1, static_cast<off_t>(((first_directory + 1) << shift) + kEntryTypeAt)) != 1 ||
      type != kRootEntry)
    return check;
  check.readable = true;
  return check;
}

// The rules of the mini FAT, which libgsf does not hold to itself (it reads
// a stream of the mini stream where they fail): every sector of the mini
// FAT's chain lies wholly in the file, and the mini FAT chain of a stream
// below the cutoff holds as many mini sectors as its size needs. The file is
// read here as the package's reader reads it: the FAT the header and the
// DIFAT list, the directory and the mini FAT through their chains, the tree
// walked from the root.
class MiniChainCheck {
 public:
  MiniChainCheck(int fd, uint64_t file_size, const unsigned char* header, uint32_t fat_sectors)
      : fd_(fd), file_size_(file_size), shift_(LittleEndian(header + kSectorShiftAt, 2)), sector_(size_t{1} << shift_),
        sectors_(file_size / sector_ - (file_size % sector_ == 0 ? 1 : 0)), header_(header), fat_sectors_(fat_sectors) {}

  // False when the mini FAT or the stream name's chain in it fails the rules;
  // true otherwise (also where another rule, which libgsf holds, decides).
  bool Holds(const std::string& name) {
    if (!ReadFat()) return true;
    const std::vector<uint32_t> mini_fat_sectors = Chain(LittleEndian(header_ + kFirstMiniFatAt, 4));
    for (const uint32_t sector : mini_fat_sectors)
      if ((uint64_t{sector} + 2) << shift_ > file_size_) return false;
    const std::vector<uint32_t> directory = Chain(LittleEndian(header_ + kFirstDirectoryAt, 4));
    Entry found;
    if (!FindInRoot(directory, name, &found)) return true;
    if (found.size >= kCutoff) return true;
    const uint64_t entries = mini_fat_sectors.size() * (sector_ / 4);
    const uint64_t needed = (uint64_t{found.size} + 63) / 64;
    std::vector<bool> visited(entries, false);
    uint64_t mini = found.start;
    for (uint64_t i = 0; i < needed; ++i) {
      if (mini >= entries || visited[mini]) return false;
      visited[mini] = true;
      const uint64_t sector = mini_fat_sectors[mini / (sector_ / 4)];
      unsigned char link[4];
      const uint64_t at = ((sector + 1) << shift_) + 4 * (mini % (sector_ / 4));
      mini = ReadAt(at, link, 4) ? LittleEndian(link, 4) : kEndOfChain;
    }
    return true;
  }

 private:
  static constexpr size_t kFirstDifatAt = 68;
  static constexpr uint32_t kEndOfChain = 0xFFFFFFFE, kNoEntry = 0xFFFFFFFF;
  static constexpr size_t kEntryBytes = 128;
  struct Entry {
    std::string name;
    unsigned type = 0;
    uint32_t left = 0, right = 0, child = 0, start = 0, size = 0;
  };

  bool ReadAt(uint64_t at, unsigned char* out, size_t n) const {
    return at + n <= file_size_ && pread(fd_, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }

  // The FAT as the package reads it; false where it cannot be had (libgsf
  // refuses such files too).
  bool ReadFat() {
    const size_t per_sector = sector_ / 4;
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < fat_sectors_ && i < kHeaderDifatEntries; ++i)
      numbers.push_back(LittleEndian(header_ + kHeaderDifatAt + 4 * i, 4));
    uint64_t difat = LittleEndian(header_ + kFirstDifatAt, 4);
    const uint64_t difat_sectors = LittleEndian(header_ + kDifatSectorsAt, 4);
    std::vector<bool> visited(sectors_, false);
    std::vector<unsigned char> bytes(sector_);
    for (uint64_t read = 0; read < difat_sectors; ++read) {
      if (difat >= sectors_ || visited[difat] || !ReadAt((difat + 1) << shift_, bytes.data(), sector_)) return false;
      visited[difat] = true;
      for (size_t i = 0; i + 1 < per_sector && numbers.size() < fat_sectors_; ++i)
        numbers.push_back(LittleEndian(bytes.data() + 4 * i, 4));
      difat = LittleEndian(bytes.data() + 4 * (per_sector - 1), 4);
    }
    if (numbers.size() < fat_sectors_) return false;
    fat_.assign(numbers.size() * per_sector, kNoEntry);
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] == kNoEntry) continue;
      if (numbers[i] >= sectors_ || !ReadAt((uint64_t{numbers[i]} + 1) << shift_, bytes.data(), sector_)) return false;
      for (size_t j = 0; j < per_sector; ++j) fat_[i * per_sector + j] = LittleEndian(bytes.data() + 4 * j, 4);
    }
    return true;
  }

  // The sectors of a chain, each once, while the FAT covers the next.
  std::vector<uint32_t> Chain(uint64_t first) const {
    std::vector<uint32_t> out;
    std::vector<bool> visited(fat_.size(), false);
    for (uint64_t number = first; number < fat_.size() && !visited[number]; number = fat_[number]) {
      visited[number] = true;
      out.push_back(static_cast<uint32_t>(number));
    }
    return out;
  }

  bool ReadEntry(const std::vector<uint32_t>& directory, uint64_t index, Entry* entry) const {
    const uint64_t per_sector = sector_ / kEntryBytes;
    if (index / per_sector >= directory.size()) return false;
    unsigned char raw[kEntryBytes];
    const uint64_t at = ((uint64_t{directory[index / per_sector]} + 1) << shift_) + kEntryBytes * (index % per_sector);
    if (!ReadAt(at, raw, sizeof raw)) return false;
    const unsigned length = LittleEndian(raw + 64, 2);
    entry->name.clear();
    if (length <= 64) {  // the first length bytes, rounded up to whole units, up to a zero unit
      for (unsigned i = 0; i < (length + 1) / 2; ++i) {
        const unsigned unit = LittleEndian(raw + 2 * i, 2);
        if (unit == 0) break;
        entry->name.push_back(unit < 0x80 ? static_cast<char>(unit) : '\x7F');  // the name sought is ASCII
      }
    }
    entry->type = raw[kEntryTypeAt];
    entry->left = LittleEndian(raw + 68, 4);
    entry->right = LittleEndian(raw + 72, 4);
    entry->child = LittleEndian(raw + 76, 4);
    entry->start = LittleEndian(raw + 116, 4);
    entry->size = LittleEndian(raw + 120, 4);
    return true;
  }

  // The root's child stream of this name, in the package's walk of the tree.
  bool FindInRoot(const std::vector<uint32_t>& directory, const std::string& name, Entry* found) const {
    const uint64_t count = directory.size() * (sector_ / kEntryBytes);
    Entry root;
    if (!ReadEntry(directory, 0, &root) || root.type != kRootEntry) return false;
    std::vector<bool> visited(count, false);
    visited[0] = true;
    std::vector<std::pair<uint32_t, bool>> pending = {{root.child, true}, {root.right, false}, {root.left, false}};
    while (!pending.empty()) {
      const auto [index, in_root] = pending.back();
      pending.pop_back();
      if (index == kNoEntry || index >= count || visited[index]) continue;
      visited[index] = true;
      Entry entry;
      if (!ReadEntry(directory, index, &entry)) continue;
      const bool known = entry.type == 1 || entry.type == 2 || entry.type == kRootEntry;
      if (!known || (entry.type == 2 && entry.size > file_size_)) continue;
      if (in_root && entry.type == 2 && entry.name == name) {
        *found = entry;
        return true;
      }
      if (entry.type != 2) pending.emplace_back(entry.child, false);
      pending.emplace_back(entry.right, in_root);
      pending.emplace_back(entry.left, in_root);
    }
    return false;
  }

  int fd_;
  uint64_t file_size_;
  unsigned shift_;
  size_t sector_;
  uint64_t sectors_;
  const unsigned char* header_;
  uint32_t fat_sectors_;
  std::vector<uint32_t> fat_;
};

// The file as libgsf reads it: from disk, or, where the header's count of
// FAT sectors was replaced, a copy of the file in memory with that count in
// its header (libgsf releases it with the storage). A copy, not a mapping: a
// file cut short meanwhile must not fault the process.
GsfInfile* OpenWithLibgsf(const std::string& name, int fd, uint64_t file_size, const HeaderCheck& check) {
  GsfInput* input = nullptr;
  if (!check.count_replaced) {
    input = gsf_input_stdio_new(name.c_str(), nullptr);
  } else if (file_size <= SIZE_MAX) {
    auto* copy = static_cast<guint8*>(g_try_malloc(static_cast<gsize>(file_size)));
    uint64_t got = 0;
    while (copy && got < file_size) {
      const ssize_t n = pread(fd, copy + got, static_cast<size_t>(file_size - got), static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    if (copy && got == file_size) {
      for (size_t i = 0; i < 4; ++i) copy[kFatSectorsAt + i] = static_cast<guint8>(check.fat_sectors >> (8 * i));
      input = gsf_input_memory_new(copy, static_cast<gsf_off_t>(file_size), TRUE);  // takes the copy
    }
    if (!input) g_free(copy);
  }
  if (!input) return nullptr;
  GsfInfile* storage = gsf_infile_msole_new(input, nullptr);
  g_object_unref(input);  // the storage holds its own reference
  return storage;
}

// True when the root storage holds more than one entry of this name: which
// one a reader takes is not defined.
bool NamedTwice(GsfInfile* storage, const std::string& name) {
  int found = 0;
  const int children = gsf_infile_num_children(storage);
  for (int i = 0; i < children; ++i) {
    const char* child = gsf_infile_name_by_index(storage, i);
    if (child && name == child) ++found;
  }
  return found > 1;
}

}  // namespace

void* CompoundStorageOpen(const tn_char* path, const tn_char* stream_name) {
  std::string name;
  std::string child_name;
  if (!FileNameOf(path, &name) || !FileNameOf(stream_name, &child_name)) return nullptr;
  QuietLibgsf quiet;
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  GsfInfile* storage = nullptr;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const auto file_size = static_cast<uint64_t>(status.st_size);
    const HeaderCheck check = CheckHeader(fd, file_size);
    if (check.readable) storage = OpenWithLibgsf(name, fd, file_size, check);
    if (storage && (NamedTwice(storage, child_name) ||
                    !MiniChainCheck(fd, file_size, check.header, check.fat_sectors).Holds(child_name))) {
      g_object_unref(storage);
      storage = nullptr;
    }
  }
  close(fd);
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
  QuietLibgsf quiet;
  GsfInput* child = ChildNamed(static_cast<GsfInfile*>(storage), child_name);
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
