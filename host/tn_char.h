// The UTF-16 code unit used for every text at the host boundary.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
typedef wchar_t tn_char;
#else
typedef char16_t tn_char;  // never wchar_t off Windows: it is 32-bit there
#endif

static_assert(sizeof(tn_char) == 2, "host text is UTF-16");

using TnString = std::basic_string<tn_char>;
using TnStringView = std::basic_string_view<tn_char>;

// A literal of the boundary's code unit type: TN_TEXT("Container").
#ifdef _WIN32
#define TN_TEXT(s) L##s
#else
#define TN_TEXT(s) u##s
#endif
