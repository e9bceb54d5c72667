/*
 * Converts between UTF-8 and UTF-16 and makes the quoted and shortened forms of text that messages
 * show. UTF-8 is decoded by one strict function, DecodeUtf8; its callers differ in what they do
 * with a bad sequence: stop and tell its offset, put U+FFFD, or count the byte as one character.
 * The way back joins surrogate pairs before it writes UTF-8. TextAsUtf8 goes by byte-order marks
 * alone, while EncodingHint guesses from the bytes themselves. No state is kept between calls.
 */
#include "tools/tnmap/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/platform.h"

namespace tnmap {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes one code point at bytes[*pos]; false on an ill-formed sequence
// (overlong, surrogate, beyond U+10FFFF, cut short). *pos moves past it.
bool DecodeUtf8(std::string_view bytes, size_t* pos, char32_t* cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // *pos must be below bytes.size(), as the callers' loops see to. On failure *pos stays at the
  // lead byte, so that a caller can report that offset or step over one byte itself.
  const unsigned char lead = byte(*pos);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *cp = lead;
    *pos += 1;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // minimum is the smallest code point that needs this length: C0 80 would decode to 0, below
    // 0x80, and is refused as overlong.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (*pos + length > bytes.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) return false;
    // Six more bits a byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  *pos += length;
  return true;
}

// cp is not checked: a surrogate would come out as three ill-formed bytes, so callers put U+FFFD
// or an escape in its place. U+00E4 takes the second branch and gives C3 A4.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes of the first `most` characters of utf8 and how many there are:
// each well-formed sequence a character, and each byte of an ill-formed one
// (as Utf16FromUtf8Lossy makes it U+FFFD).
std::pair<size_t, size_t> CharactersIn(std::string_view utf8, size_t most) {
  size_t pos = 0;
  size_t characters = 0;
  // Each turn moves pos by at least one byte, so the loop ends on ill-formed text too, and pos
  // stops where the text can be cut without splitting a character.
  for (char32_t cp = 0; pos < utf8.size() && characters < most; ++characters)
    if (!DecodeUtf8(utf8, &pos, &cp)) ++pos;
  return {pos, characters};
}

}  // namespace

void AppendCodePoint(TnString& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<tn_char>(cp);
  } else {
    // U+1F600 leaves 0xF600, whose upper ten bits (0x3D) give D83D and lower ten (0x200) DE00.
    cp -= 0x10000;
    out += static_cast<tn_char>(0xD800 + (cp >> 10));
    out += static_cast<tn_char>(0xDC00 + (cp & 0x3FF));
  }
}

bool AppendUtf16FromUtf8(TnString& out, std::string_view bytes, size_t* bad_offset) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    if (!DecodeUtf8(bytes, &pos, &cp)) {
      if (bad_offset) *bad_offset = pos;
      return false;
    }
    AppendCodePoint(out, cp);
  }
  return true;
}

std::optional<TnString> Utf16FromUtf8(std::string_view bytes, size_t* bad_offset) {
  TnString out;
  if (!AppendUtf16FromUtf8(out, bytes, bad_offset)) return std::nullopt;
  return out;
}

TnString Utf16FromUtf8Lossy(std::string_view bytes) {
  TnString out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    if (!DecodeUtf8(bytes, &pos, &cp)) {
      cp = kReplacement;
      // The decoder left pos where it was, so without this step the loop would not end. Only one
      // byte is skipped: a cut-off E2 82 gives two U+FFFD.
      ++pos;
    }
    AppendCodePoint(out, cp);
  }
  return out;
}

std::string Utf8FromUtf16(TnStringView text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // The bounds test must come before text[i + 1] is read. D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::string QuotedText(TnStringView text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void AppendQuoted(std::string& out, TnStringView text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
      continue;
    }
    switch (u) {
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\r': out += "\\r"; continue;
      default: break;
    }
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || IsHighSurrogate(u) || IsLowSurrogate(u)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(u));
      out += escape;
    } else {
      AppendUtf8(out, u);
    }
  }
  out += '"';
}

std::string Abbreviated(std::string_view utf8, size_t limit) {
  // The limit counts characters, not bytes, and the suffix comes on top of it.
  const size_t characters = DisplayWidth(utf8);
  if (characters <= limit) return std::string(utf8);
  return std::string(utf8.substr(0, CharactersIn(utf8, limit).first)) + "… (" + std::to_string(characters) +
         " characters)";
}

bool TextAsUtf8(std::string* text, std::string* problem) {
  const std::string_view bytes = *text;
  const auto starts = [&bytes](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  // UTF-32 is tested first because its little-endian mark FF FE 00 00 begins with the UTF-16 mark
  // FF FE. The lengths are given because a plain literal would end at the first zero byte.
  if (starts(std::string_view("\xFF\xFE\0\0", 4)) || starts(std::string_view("\0\0\xFE\xFF", 4))) {
    *problem = "the text is UTF-32 (it begins with its byte-order mark); save it as UTF-8 or UTF-16";
    return false;
  }
  if (starts("\xEF\xBB\xBF")) {
    // bytes views *text and is stale after this, hence the return at once.
    text->erase(0, 3);
    return true;
  }
  const bool little = starts("\xFF\xFE");
  // Text without a mark is left as it is and not checked: true does not mean that it is
  // well-formed UTF-8.
  if (!little && !starts("\xFE\xFF")) return true;
  // The mark is left out and an odd last byte rounded off: 7 bytes give 2 units, and the byte over
  // becomes U+FFFD below.
  TnString units((bytes.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const auto first = static_cast<unsigned char>(bytes[2 + 2 * i]);
    const auto second = static_cast<unsigned char>(bytes[3 + 2 * i]);
    units[i] = static_cast<tn_char>(little ? first | (second << 8) : (first << 8) | second);
  }
  std::string utf8 = Utf8FromUtf16(units);  // a lone surrogate, which no text holds, as U+FFFD
  if (bytes.size() % 2) utf8 += "\xEF\xBF\xBD";  // half a code unit at the end
  *text = std::move(utf8);
  return true;
}

std::string EncodingHint(std::string_view text) {
  constexpr size_t kLooked = size_t{1} << 20;
  const std::string_view head = text.substr(0, kLooked);
  // Zero bytes: text of two or four bytes a character, without its mark.
  size_t zeros[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\0') ++zeros[i % 4];
  // A zero byte is valid UTF-8, so decoding alone would not notice such text; this test has to
  // come first.
  const size_t all = zeros[0] + zeros[1] + zeros[2] + zeros[3];
  if (all > 0) {
    // Of ASCII text, UTF-32 has three zero bytes in four, UTF-16 one in two.
    const size_t most = std::max<size_t>(1, head.size() / 4 * 9 / 10);
    const auto mostly = [&zeros, most](int a, int b, int c) {
      return zeros[a] >= most && zeros[b] >= most && zeros[c] >= most;
    };
    // The bytes 48 00 69 00 have their zeros at offsets 1 and 3, so 2 > 4 * 0 names little-endian
    // UTF-16. When no pattern is clear, this general name stays.
    const char* form = "UTF-16 or UTF-32";
    if (mostly(1, 2, 3)) form = "UTF-32 (little-endian)";
    else if (mostly(0, 1, 2)) form = "UTF-32 (big-endian)";
    else if (zeros[1] + zeros[3] > 4 * (zeros[0] + zeros[2])) form = "UTF-16 (little-endian)";
    else if (zeros[0] + zeros[2] > 4 * (zeros[1] + zeros[3])) form = "UTF-16 (big-endian)";
    return std::string("it holds zero bytes, as ") + form +
           " text without a byte-order mark does: save it as UTF-8 (or as UTF-16 with a byte-order mark)";
  }
  // Bytes that are not UTF-8: text in a code page, one byte a character.
  for (size_t pos = 0; pos < head.size();) {
    char32_t cp = 0;
    const size_t at = pos;
    if (DecodeUtf8(head, &pos, &cp)) continue;
    // A sequence cut by the end of the look has at most three bytes there, so a failure that near
    // proves nothing. In a text shorter than the look it is reported.
    if (head.size() - at < 4 && head.size() == kLooked) break;  // cut inside a character by the look
    char byte[8];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(head[at]));
    return std::string("its byte ") + byte + " at offset " + std::to_string(at) +
           " is not UTF-8: it looks like text in a code page (the system's is " + std::to_string(AnsiCodePage()) +
           "); save it as UTF-8";
  }
  return "";
}

std::string HexShown(std::string_view bytes) {
  constexpr size_t kBytesShown = 16;
  std::string out;
  char hex[4];
  for (size_t i = 0; i < bytes.size() && i < kBytesShown; ++i) {
    std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += hex;
  }
  return bytes.size() > kBytesShown ? out + " …" : out;
}

std::string QuotedShown(TnStringView text) {
  size_t units = 0;
  // units counts code units: 40 characters written as surrogate pairs take 80.
  for (size_t characters = 0; units < text.size() && characters < kCharactersShown; ++characters)
    units += IsHighSurrogate(text[units]) && units + 1 < text.size() ? 2 : 1;
  return QuotedText(text.substr(0, units)) + (units < text.size() ? "…" : "");
}

size_t DisplayWidth(std::string_view utf8) { return CharactersIn(utf8, SIZE_MAX).second; }

}  // namespace tnmap
