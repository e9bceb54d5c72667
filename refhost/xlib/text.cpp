// Text conversion through iconv: UTF-16LE <-> UTF-8 and code-page text to
// UTF-16LE. Descriptors are opened once and kept (the host is used from one
// thread); iconv is reset before each conversion.
#include "refhost/xlib/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "refhost/xlib/internal.h"

namespace refhost {
namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr tn_char kReplacement = 0xFFFD;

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

// code page -> descriptor from that charset to UTF-16LE, kNoDescriptor if none.
struct CodePage {
  std::string charset;
  iconv_t to_utf16 = kNoDescriptor;
};

const CodePage& CodePageFor(unsigned code_page) {
  static std::map<unsigned, CodePage> known;
  auto found = known.find(code_page);
  if (found != known.end()) return found->second;
  CodePage entry;
  switch (code_page) {
    case 1252: entry.charset = "CP1252"; break;
    case 65001: entry.charset = "UTF-8"; break;
    case 20127: entry.charset = "ASCII"; break;
    case 28591: entry.charset = "ISO-8859-1"; break;
    default: entry.charset = "CP" + std::to_string(code_page); break;
  }
  entry.to_utf16 = iconv_open("UTF-16LE", entry.charset.c_str());
  return known.emplace(code_page, std::move(entry)).first->second;
}

}  // namespace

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

std::u16string_view HostText(const tn_char* text) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(text));
}

}  // namespace refhost

extern "C" {

char* x_utf8_from_locale(const tn_char* text) {
  if (!text) return nullptr;
  const std::optional<std::string> utf8 = refhost::Utf8FromUtf16(refhost::HostText(text));
  if (!utf8) return nullptr;
  auto* out = static_cast<char*>(x_malloc(utf8->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, utf8->c_str(), utf8->size() + 1);
  return out;
}

tn_char* x_utf8_to_utf16(const char* bytes) {
  if (!bytes) return nullptr;
  const std::optional<std::u16string> text = refhost::Utf16FromUtf8(bytes);
  if (!text) return nullptr;
  const size_t size = (text->size() + 1) * sizeof(tn_char);
  auto* out = static_cast<tn_char*>(x_malloc(size));
  if (!out) return nullptr;
  std::memcpy(out, text->c_str(), size);
  return out;
}

const char* refhost_charset_for_code_page(unsigned code_page) {
  const refhost::CodePage& entry = refhost::CodePageFor(code_page);
  return entry.to_utf16 == refhost::kNoDescriptor ? nullptr : entry.charset.c_str();
}

// Converts the n bytes of in from code_page into out (room for n units). A
// byte sequence the charset does not define becomes U+FFFD and conversion goes
// on; out always ends with a zero unit within its n units. A code page iconv
// cannot convert gives the empty text. Answers out.
tn_char* _x_A2W_helper(tn_char* out, const char* in, int n, unsigned code_page) {
  if (!out || n <= 0) return out;
  out[0] = 0;
  if (!in) return out;
  const iconv_t cd = refhost::CodePageFor(code_page).to_utf16;
  if (cd == refhost::kNoDescriptor) return out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  auto* src = const_cast<char*>(in);  // iconv's signature; it does not write there
  size_t in_left = static_cast<size_t>(n);
  auto* dst = reinterpret_cast<char*>(out);
  size_t room = static_cast<size_t>(n) * sizeof(tn_char);
  while (in_left > 0) {
    if (iconv(cd, &src, &in_left, &dst, &room) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || room < sizeof(tn_char)) break;
    // EILSEQ (undefined) or EINVAL (cut short): one replacement per byte skipped.
    const tn_char replacement = refhost::kReplacement;
    std::memcpy(dst, &replacement, sizeof replacement);
    dst += sizeof replacement;
    room -= sizeof replacement;
    ++src;
    --in_left;
  }
  const size_t units = static_cast<size_t>(dst - reinterpret_cast<char*>(out)) / sizeof(tn_char);
  out[units < static_cast<size_t>(n) ? units : static_cast<size_t>(n) - 1] = 0;
  return out;
}

void x_check_stack(void) {}

}  // extern "C"
