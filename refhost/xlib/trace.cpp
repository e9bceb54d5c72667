// x_debug_trace: a small printf-style formatter over a UTF-16 format, and the
// capture of traces for tests.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "refhost/xlib/internal.h"
#include "refhost/xlib/text.h"

namespace {

// While this is false, as it is at start, traces go to stderr. While it is true they are stored in
// g_traces and nothing is printed.
bool g_capturing = false;
std::deque<std::string> g_traces;  // a deque keeps each entry's text in place

// The length decides which type va_arg reads, so it has to match what the caller passed. It is
// kept apart from the directive text: each conversion adds back the length it needs, and one that
// has no use for it, such as 's' after 'l', ignores it.
enum class Length { kNone, kH, kHh, kL, kLl, kZ, kJ, kT, kBigL };

// One conversion of snprintf's, with the flags, width and precision collected
// from the format, applied to one argument.
template <typename T>
void AppendFormatted(std::string& out, const std::string& directive, T value) {
  // snprintf's count leaves out the terminating zero, so a result of up to 127 characters is
  // complete here. One of 128 or more is formatted again into a string of the exact size.
  char small[128];
  const int needed = std::snprintf(small, sizeof small, directive.c_str(), value);
  // A failed conversion adds nothing to the trace.
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof small) {
    out.append(small, static_cast<size_t>(needed));
    return;
  }
  // The extra byte holds the zero that snprintf writes; the append below leaves it out.
  std::string large(static_cast<size_t>(needed) + 1, '\0');
  std::snprintf(large.data(), large.size(), directive.c_str(), value);
  out.append(large.data(), static_cast<size_t>(needed));
}

// Conversion is all or nothing: one unpaired surrogate turns the whole run passed in into the
// placeholder, but the rest of the trace is still formatted.
void AppendUtf8(std::string& out, std::u16string_view text) {
  const std::optional<std::string> utf8 = refhost::Utf8FromUtf16(text);
  out += utf8 ? *utf8 : std::string("(unconvertible)");
}

// Formats format with args: %s takes a UTF-16 string (null: "(null)"), %c a
// UTF-16 code unit; numbers go through snprintf with their flags, width,
// precision and length (h hh l ll z j t L). An unknown conversion is copied.
std::string Format(std::u16string_view format, va_list args) {
  std::string out;
  size_t i = 0;
  // Each round copies the text before the next '%' and then handles one directive. With u"id
  // %04hx!" and 0x12AB3, "id " is copied, the directive becomes "%04" with length kH, the value is
  // cut to 0x2AB3 and printed through "%04x" as "2ab3", and the next round copies "!".
  while (i < format.size()) {
    const size_t literal_end = format.find(u'%', i);
    if (literal_end != i) {
      AppendUtf8(out, format.substr(i, literal_end == std::u16string_view::npos ? std::u16string_view::npos
                                                                                : literal_end - i));
      if (literal_end == std::u16string_view::npos) break;
      i = literal_end;
    }
    // Kept so that a cut-short or unknown directive can be copied from its '%' on.
    const size_t start = i++;  // at '%'
    std::string directive = "%";
    // A width or precision: digits, or '*' taking an int argument (a
    // negative precision from '*' means none, as in printf).
    auto take_number = [&](bool precision) -> std::string {
      if (i < format.size() && format[i] == u'*') {
        ++i;
        const int value = va_arg(args, int);
        if (precision && value < 0) return {};
        // A negative width needs no case of its own: -5 gives "%-5d", where snprintf reads the
        // minus as the left-align flag, so 42 prints as "42" and three spaces.
        return (precision ? "." : "") + std::to_string(value);
      }
      // A '.' without digits stays a lone ".", which snprintf takes as precision zero.
      std::string digits = precision ? "." : "";
      while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') digits += static_cast<char>(format[i++]);
      return digits;
    };
    while (i < format.size() && std::u16string_view(u"-+ #0").find(format[i]) != std::u16string_view::npos)
      directive += static_cast<char>(format[i++]);
    directive += take_number(false);
    if (i < format.size() && format[i] == u'.') {
      ++i;
      directive += take_number(true);
    }
    Length length = Length::kNone;
    if (i < format.size()) {
      switch (format[i]) {
        case u'h':
          length = (i + 1 < format.size() && format[i + 1] == u'h') ? Length::kHh : Length::kH;
          break;
        case u'l':
          length = (i + 1 < format.size() && format[i + 1] == u'l') ? Length::kLl : Length::kL;
          break;
        case u'z': length = Length::kZ; break;
        case u'j': length = Length::kJ; break;
        case u't': length = Length::kT; break;
        case u'L': length = Length::kBigL; break;
        default: break;
      }
      i += (length == Length::kHh || length == Length::kLl) ? 2 : (length == Length::kNone ? 0 : 1);
    }
    if (i >= format.size()) {  // a format cut short: copy it as it is
      AppendUtf8(out, format.substr(start));
      break;
    }
    const char16_t conversion = format[i++];
    switch (conversion) {
      case u'%': out += '%'; break;
      case u's': {
        const auto* text = va_arg(args, const tn_char*);
        std::string utf8;
        if (text) AppendUtf8(utf8, refhost::HostText(text));
        else utf8 = "(null)";
        // The text is already UTF-8 here, so width and precision count bytes: "%5s" with a single
        // two-byte character adds three spaces.
        AppendFormatted(out, directive + 's', utf8.c_str());
        break;
      }
      case u'c': {
        // A char16_t argument is promoted to int when passed through "...", so it is read as int
        // and narrowed back.
        const char16_t unit = static_cast<char16_t>(va_arg(args, int));
        std::string utf8;
        AppendUtf8(utf8, std::u16string_view(&unit, 1));
        // Printed as a string because one unit can take up to three bytes in UTF-8. Half of a
        // surrogate pair gives the placeholder, and a zero unit gives only the padding.
        AppendFormatted(out, directive + 's', utf8.c_str());
        break;
      }
      case u'd':
      case u'i': {
        const char c = static_cast<char>(conversion);
        switch (length) {
          case Length::kL: AppendFormatted(out, directive + "l" + c, va_arg(args, long)); break;
          case Length::kLl: AppendFormatted(out, directive + "ll" + c, va_arg(args, long long)); break;
          case Length::kZ:
          case Length::kT: AppendFormatted(out, directive + "t" + c, va_arg(args, ptrdiff_t)); break;
          case Length::kJ: AppendFormatted(out, directive + "j" + c, va_arg(args, intmax_t)); break;
          // Short and char arguments arrive as int, so the cast does the work of 'h' and 'hh' and
          // the directive leaves them out: 200 under "%hhd" prints as -56.
          case Length::kH: AppendFormatted(out, directive + c, static_cast<short>(va_arg(args, int))); break;
          case Length::kHh: AppendFormatted(out, directive + c, static_cast<signed char>(va_arg(args, int))); break;
          default: AppendFormatted(out, directive + c, va_arg(args, int)); break;
        }
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        const char c = static_cast<char>(conversion);
        switch (length) {
          case Length::kL: AppendFormatted(out, directive + "l" + c, va_arg(args, unsigned long)); break;
          case Length::kLl: AppendFormatted(out, directive + "ll" + c, va_arg(args, unsigned long long)); break;
          case Length::kZ:
          // 'z' and 't' share a case in both integer groups: the signed group reads ptrdiff_t and
          // prints with 't', this one reads size_t and prints with 'z'.
          case Length::kT: AppendFormatted(out, directive + "z" + c, va_arg(args, size_t)); break;
          case Length::kJ: AppendFormatted(out, directive + "j" + c, va_arg(args, uintmax_t)); break;
          case Length::kH: AppendFormatted(out, directive + c, static_cast<unsigned short>(va_arg(args, unsigned))); break;
          case Length::kHh: AppendFormatted(out, directive + c, static_cast<unsigned char>(va_arg(args, unsigned))); break;
          default: AppendFormatted(out, directive + c, va_arg(args, unsigned)); break;
        }
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        const char c = static_cast<char>(conversion);
        if (length == Length::kBigL) AppendFormatted(out, directive + "L" + c, va_arg(args, long double));
        else AppendFormatted(out, directive + c, va_arg(args, double));
        break;
      }
      case u'p': AppendFormatted(out, directive + 'p', va_arg(args, void*)); break;
      default:  // unknown: copy the directive, consume nothing
        // "%n" ends up here as well, so it is printed as text and stores nothing.
        AppendUtf8(out, format.substr(start, i - start));
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" {

void x_debug_trace(const tn_char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  std::string text = Format(refhost::HostText(format), args);
  va_end(args);
  if (g_capturing) {
    g_traces.push_back(std::move(text));
  } else {
    // The text is written as formatted, with no newline added, and flushed at once so that it is
    // out before the caller goes on.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

// Switching capture on or off leaves the stored traces alone; only refhost_trace_clear removes
// them.
void refhost_trace_capture(int on) { g_capturing = on != 0; }
size_t refhost_trace_count(void) { return g_traces.size(); }
// The pointer belongs to g_traces and stays valid while more traces are captured, until
// refhost_trace_clear. An index past the end gives null.
const char* refhost_trace_at(size_t i) { return i < g_traces.size() ? g_traces[i].c_str() : nullptr; }
void refhost_trace_clear(void) { g_traces.clear(); }

}  // extern "C"
