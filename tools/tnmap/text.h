// Text for tnmap: UTF-8 (scripts, JSON, the terminal) and UTF-16 (values),
// and the quoted form in which tnmap shows a string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/tn_char.h"

namespace tnmap {

// UTF-8 to UTF-16. Nullopt at the first ill-formed sequence, whose byte offset
// goes to *bad_offset when given.
std::optional<TnString> Utf16FromUtf8(std::string_view bytes, size_t* bad_offset = nullptr);
// The same, appending to out; false (out partly appended) at an ill-formed
// sequence.
bool AppendUtf16FromUtf8(TnString& out, std::string_view bytes, size_t* bad_offset = nullptr);
// The same, but an ill-formed sequence becomes U+FFFD.
TnString Utf16FromUtf8Lossy(std::string_view bytes);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(TnStringView text);

// The text in double quotes, as both a script and JSON read it back: the
// escapes \" \\ \n \t \r, and \uXXXX for other control characters (C0, DEL
// and C1: U+0080 to U+009F, which a terminal shows as nothing) and for lone
// surrogates; everything else as UTF-8.
std::string QuotedText(TnStringView text);
// The same, appended to out.
void AppendQuoted(std::string& out, TnStringView text);

// The first bytes of a text in upper-case hex ("61 62 …": 16 bytes, " …"
// when there are more), for text that cannot be shown as characters.
std::string HexShown(std::string_view bytes);
// QuotedText of the first kCharactersShown characters of text (a surrogate
// pair is one), "…" after the quote when it goes on.
constexpr size_t kCharactersShown = 40;
std::string QuotedShown(TnStringView text);

// Text a message quotes from what it was given (a number, a name), whole
// when short, else its first characters, "…" and how long it is: a message
// does not repeat a page of digits.
std::string Abbreviated(std::string_view utf8, size_t limit = 24);

// The text of a script or a JSON file as tnmap reads it, made UTF-8 in
// place: a UTF-8 byte-order mark is dropped, and UTF-16 with a byte-order
// mark (Notepad's "Unicode", PowerShell 5's redirection) is converted. False
// with *problem for text of another encoding that says so (UTF-32).
bool TextAsUtf8(std::string* text, std::string* problem);

// For a message about text that does not read as UTF-8: which encoding its
// first bytes look like ("it looks like UTF-16 (little-endian) without a
// byte-order mark: save it as UTF-8"), or empty when they look like UTF-8.
std::string EncodingHint(std::string_view text);

// Number of characters (code points) in UTF-8 text, for column alignment.
size_t DisplayWidth(std::string_view utf8);

// Appends code point cp as UTF-16.
void AppendCodePoint(TnString& out, char32_t cp);

}  // namespace tnmap
