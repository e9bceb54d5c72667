// Text inside tn_xlib: the conversions are the platform seam's (platform.h),
// in ordinary C++ memory (neither accounted nor fault-injected): for paths
// and trace texts.
#pragma once

#include <string>
#include <string_view>

#include "host/tn_char.h"
#include "refhost/xlib/platform.h"

namespace refhost {

// The code units of a zero-terminated host text, without the zero.
std::u16string_view HostText(const tn_char* text);

// The charset name of a code page: iconv's name for it ("CP1252", "UTF-8").
std::string CharsetName(unsigned code_page);

}  // namespace refhost
