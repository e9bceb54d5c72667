// The host's text functions: UTF-16 <-> UTF-8 and code-page text to UTF-16,
// in host memory. The conversions themselves are the platform seam's.
#include "refhost/xlib/text.h"

#include <cstring>
#include <map>
#include <string>

#include "refhost/xlib/internal.h"

namespace refhost {

std::u16string_view HostText(const tn_char* text) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(text));
}

std::string CharsetName(unsigned code_page) {
  switch (code_page) {
    case 1252: return "CP1252";
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "CP" + std::to_string(code_page);
  }
}

}  // namespace refhost

extern "C" {

// ASCII text (the common case: keys, paths) is the same in UTF-8 and UTF-16
// and is converted here without the platform's converter; the result and the
// one allocation are as they would be from it.
char* x_utf8_from_locale(const tn_char* text) {
  if (!text) return nullptr;
  size_t units = 0;
  while (text[units] != 0 && text[units] < 0x80) ++units;
  if (text[units] == 0) {
    auto* out = static_cast<char*>(x_malloc(units + 1));
    if (!out) return nullptr;
    for (size_t i = 0; i <= units; ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  const std::optional<std::string> utf8 = refhost::Utf8FromUtf16(refhost::HostText(text));
  if (!utf8) return nullptr;
  auto* out = static_cast<char*>(x_malloc(utf8->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, utf8->c_str(), utf8->size() + 1);
  return out;
}

tn_char* x_utf8_to_utf16(const char* bytes) {
  if (!bytes) return nullptr;
  size_t n = 0;
  while (bytes[n] != 0 && static_cast<unsigned char>(bytes[n]) < 0x80) ++n;
  if (bytes[n] == 0) {
    auto* out = static_cast<tn_char*>(x_malloc((n + 1) * sizeof(tn_char)));
    if (!out) return nullptr;
    for (size_t i = 0; i <= n; ++i) out[i] = static_cast<tn_char>(bytes[i]);
    return out;
  }
  const std::optional<std::u16string> text = refhost::Utf16FromUtf8(bytes);
  if (!text) return nullptr;
  const size_t size = (text->size() + 1) * sizeof(tn_char);
  auto* out = static_cast<tn_char*>(x_malloc(size));
  if (!out) return nullptr;
  std::memcpy(out, text->c_str(), size);
  return out;
}

const char* refhost_charset_for_code_page(unsigned code_page) {
  static std::map<unsigned, std::string> names;  // each name stays in place for the process
  if (!refhost::CodePageSupported(code_page)) return nullptr;
  auto found = names.find(code_page);
  if (found == names.end()) found = names.emplace(code_page, refhost::CharsetName(code_page)).first;
  return found->second.c_str();
}

// Converts the n bytes of in from code_page into out (room for n units), as
// Windows reads them (host/code_pages.h). A byte sequence the code page does
// not define becomes U+FFFD and conversion goes on; out always ends with a zero unit within its n units. A code page
// the host cannot convert gives the empty text. Answers out.
tn_char* _x_A2W_helper(tn_char* out, const char* in, int n, unsigned code_page) {
  if (!out || n <= 0) return out;
  out[0] = 0;
  if (!in) return out;
  const size_t room = static_cast<size_t>(n);
  const size_t units = refhost::CodePageToUtf16(code_page, in, room, reinterpret_cast<char16_t*>(out), room);
  out[units < room ? units : room - 1] = 0;
  return out;
}

void x_check_stack(void) {}

}  // extern "C"
