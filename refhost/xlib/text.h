// UTF-16 <-> UTF-8 conversions inside tn_xlib, in ordinary C++ memory (neither
// accounted nor fault-injected): for paths and trace texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "module/host/tn_char.h"

namespace refhost {

// Nullopt when text is not well-formed UTF-16 (an unpaired surrogate).
std::optional<std::string> Utf8FromUtf16(std::u16string_view text);
// Nullopt when bytes are not well-formed UTF-8.
std::optional<std::u16string> Utf16FromUtf8(std::string_view bytes);

// The code units of a zero-terminated host text, without the zero.
std::u16string_view HostText(const tn_char* text);

}  // namespace refhost
