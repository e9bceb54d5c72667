/*
 * Reads JSON text into Values, handed one by one to a sink, and writes Values back as JSON text.
 * Parser works by recursive descent over one span of bytes: its methods share the position p_,
 * answer false on trouble, and leave the first failure recorded for ParseJsonValues to report.
 * JsonDocument comes before that step and supplies the bytes, from a mapped file or from a
 * converted copy. On the way out, JsonWriter gathers text in a fixed buffer that Flush passes to
 * its sink, while ElementJson spells a single element. Both spell numbers through RealJson, whose
 * special forms (quoted NaN and infinities, float64_hex, -0.0) are ones that Parser::Real reads
 * back to the same bits.
 */
#include "tools/tnmap/json.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

// The one NaN bit pattern written as plain "NaN". RealJson writes other NaNs as float64_hex, so
// that their sign and payload bits survive a round trip.
constexpr uint64_t kDefaultNan = 0x7FF8000000000000;
// Upper case on output; HexValue reads either case.
constexpr const char* kHexDigits = "0123456789ABCDEF";
// The longest JSON of a real element: {"float64_hex":"FFF8000000000000"}.
constexpr size_t kLongestReal = 40;
// Matrices of more elements are formatted by several threads, a block each.
constexpr size_t kBlockElements = size_t{1} << 17;

// memcpy copies the representation without breaking the aliasing rules, and keeps the bits of a
// NaN as they are.
uint64_t BitsOf(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// The inverse of BitsOf. Bits 7FF0000000000000 give Infinity, so float64_hex can spell the
// infinities as well as NaNs.
double DoubleOf(uint64_t bits) {
  double x = 0;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The digit's value, 'b' and 'B' both giving 11, or -1 for anything else. Callers test for -1
// before they combine digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when text is exactly the ASCII word.
bool Is(TnStringView text, std::string_view word) {
  // Comparing lengths first keeps a prefix from matching: "row" is not "rows".
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (text[i] != static_cast<tn_char>(word[i])) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSurrogate(tn_char u) { return u >= 0xD800 && u <= 0xDFFF; }

// Why a value file cannot hold key as a name, or null when it can: names are
// saved as zero-terminated UTF-8.
const char* KeyProblem(TnStringView key) {
  // Walks by UTF-16 code unit. A high surrogate with a low one right after it is a proper pair and
  // is stepped over whole: D83D DE00 passes, while DE00 on its own is reported.
  for (size_t i = 0; i < key.size(); ++i) {
    const tn_char u = key[i];
    if (u == 0) return "it holds U+0000, where a saved name would end";
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < key.size() && key[i + 1] >= 0xDC00 && key[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (IsSurrogate(u)) return "it holds an unpaired surrogate, which UTF-8 cannot hold";
  }
  return nullptr;
}

// Where offset at lies in text: line from 1, column in characters from 1.
void LineColumn(std::string_view text, size_t at, int* line, int* column) {
  *line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++*line;
      line_start = i + 1;
    }
  }
  *column = static_cast<int>(DisplayWidth(text.substr(line_start, at - line_start))) + 1;
}

// Reads one document and is then spent: p_, the failure and the keys seen are never reset. It
// keeps a view of the text and a reference to the sink, so both must outlive it.
class Parser {
 public:
  // The hash and equality objects of seen_keys_ hold the address of this parser's keys_, so a
  // copied or moved Parser would look its keys up in the old one.
  Parser(std::string_view text, JsonValueSink& sink, const JsonOptions& options)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), options_(options), sink_(sink),
        seen_keys_(16, KeyHash{&keys_}, KeyEqual{&keys_}) {}

  // Values go to the sink as soon as each is complete, so when a later one fails the sink has
  // already taken those before it. An empty [] or {} is valid: Begin is called and Take is not.
  bool Document() {
    // Checked before the first byte is read. The shift by 30 turns bytes into GiB for the message.
    if (text_.size() > kMaxJsonDocumentSize)
      return Fail(p_, "the document is larger than " + std::to_string(kMaxJsonDocumentSize >> 30) + " GiB, the limit");
    SkipSpace();
    if (p_ == end_) return Fail(p_, "the text is empty; expected an array of values (a Container) or an object of them (a Map)");
    if (Take('[')) {
      sink_.Begin(false);
      if (!Take(']')) {
        uint64_t index = 0;
        do {
          // The path is set before the value is parsed, so that messages from inside it can name
          // where it stands.
          path_ = "$[" + std::to_string(index++) + "]";
          Value value;
          // A comma promises another value: in [1,] the loop comes back here, finds ']' and fails.
          if (!ValueObject(&value)) return false;
          // A sink that answers false ends the parse, with the failure placed just after the value
          // it refused.
          if (!sink_.Take(nullptr, std::move(value))) return Fail(p_, "");
        } while (Take(','));
        if (!Take(']')) return Fail(p_, "expected ',' or ']' in the array");
      }
    } else if (Take('{')) {
      sink_.Begin(true);
      if (!Take('}')) {
        do {
          if (!MapEntry()) return false;
        } while (Take(','));
        if (!Take('}')) return Fail(p_, "expected ',' or '}' in the object");
      }
    } else {
      return Fail(p_, "expected an array of values (a Container) or an object of them (a Map)");
    }
    // White space may follow the value; anything else means that the document holds more than one,
    // and is refused.
    SkipSpace();
    if (p_ != end_) return Fail(p_, "unexpected text after the JSON value");
    return true;
  }

  // For use after Document has answered false: failed_at_ is null until Fail has run, and the
  // offset is worked out from it.
  void Error(JsonError* error) const {
    LineColumn(text_, static_cast<size_t>(failed_at_ - text_.data()), &error->line, &error->column);
    error->message = message_;
    error->rounding = rounding_;
  }

 private:
  // Keeps the first failure and ignores later ones. Callers rely on this: when String fails inside
  // HexObject, HexObject calls Fail with its broader message, yet the precise one from String is
  // what gets reported. The constant false lets callers write "return Fail(...)".
  bool Fail(const char* at, std::string message) {
    if (!failed_at_) {
      failed_at_ = at;
      message_ = std::move(message);
    }
    return false;
  }

  std::string Where(const char* at) const {
    int line = 0, column = 0;
    LineColumn(text_, static_cast<size_t>(at - text_.data()), &line, &column);
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // White space is skipped even when c is not there. After a false answer p_ therefore stands on
  // the character found instead, which is where the callers' Fail(p_, ...) should point.
  bool Take(char c) {
    SkipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Compares by length and never reads past end_. What follows the word is left to the caller: in
  // [[NaNx]] the word matches and the Take after it then stops at the x.
  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool AtValueStart() const {
    if (p_ >= end_) return false;
    const char c = *p_;
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
           c == 'n' || c == 'N' || c == 'I';
  }

  // One "key": value pair. The key is checked in full before its value is read, so a bad or
  // repeated key fails before a large value has been parsed for nothing.
  bool MapEntry() {
    SkipSpace();
    const char* key_at = p_;
    if (p_ >= end_ || *p_ != '"') return Fail(p_, "expected a key in double quotes");
    // The key is read straight into keys_ and not into scratch_, which parsing the value may
    // overwrite before the sink gets the key. The reference stays good because a deque does not
    // move its elements when it grows at the end.
    keys_.emplace_back();
    TnString& key = keys_.back();
    if (!String(&key)) return false;
    if (const char* problem = KeyProblem(key))
      return Fail(key_at, "the key " + QuotedText(key) + " cannot be saved in a value file: " + problem);
    // One index serves keys_ and key_offsets_, so both must have grown before the lookup. For
    // {"a":1,"a":2} the second key has index 1, insert finds the equal key at index 0, and
    // key_offsets_[0] tells where the first one was.
    const size_t index = keys_.size() - 1;
    key_offsets_.push_back(key_at);
    const auto [found, fresh] = seen_keys_.insert(index);
    if (!fresh)
      return Fail(key_at, "the key " + QuotedText(key) + " is given twice (first at " + Where(key_offsets_[*found]) +
                              "); a Map holds each key once");
    if (!Take(':')) return Fail(p_, "expected ':' after the key");
    path_ = "$" + PathStep(key);
    Value value;
    if (!ValueObject(&value)) return false;
    return sink_.Take(&key, std::move(value)) || Fail(p_, "");
  }

  // {"type":...,"rows":...,"cols":...,"elements":[...]}, the fields in any
  // order. Elements that come before the shape and type are parsed after them.
  bool ValueObject(Value* value) {
    // The first character picks the form: a quote, a digit or sign, N or I, '[', or t, f or n
    // begins a compact form, and '{' the full one with its four fields.
    SkipSpace();
    const char* at = p_;
    if (p_ < end_ && *p_ == '"') {  // compact: a 1x1 string
      *value = Value::Text(TnString());
      // Value::Text has already made the single element; String fills it in place.
      return String(&*value->strings[0]);
    }
    if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9') || *p_ == 'N' || *p_ == 'I')) {  // compact: a 1x1 real
      *value = Value::Number(0);
      return Real(&value->reals[0]);
    }
    if (p_ < end_ && *p_ == '[') return PlainArray(value);
    if (p_ < end_ && (*p_ == 't' || *p_ == 'f' || *p_ == 'n')) {
      *value = Value::Number(0);
      return Boolean(&value->reals[0], path_);
    }
    if (p_ >= end_ || *p_ != '{')
      return Fail(at, AtValueStart() ? "expected a value: a number, a string, or one like "
                                       "{\"type\":\"real\",\"rows\":1,\"cols\":1,\"elements\":[2.5]}"
                                     : "expected a JSON value");
    ++p_;
    // Each pointer does two jobs: non-null says that the field was seen, which catches repeats and
    // gaps, and elements_at also marks where to come back to if the elements had to be put off.
    const char* type_at = nullptr;
    const char* rows_at = nullptr;
    const char* cols_at = nullptr;
    const char* elements_at = nullptr;
    bool elements_read = false;
    if (!Take('}')) {
      do {
        SkipSpace();
        if (p_ >= end_ || *p_ != '"') return Fail(p_, "expected a key in double quotes");
        if (!String(&scratch_)) return false;
        // Picks the pointer that belongs to the field name, null for an unknown name, so that one
        // test for repeats serves all four fields.
        const char** seen = Is(scratch_, "type")       ? &type_at
                            : Is(scratch_, "rows")     ? &rows_at
                            : Is(scratch_, "cols")     ? &cols_at
                            : Is(scratch_, "elements") ? &elements_at
                                                       : nullptr;
        if (!Take(':')) return Fail(p_, "expected ':' after the key");
        SkipSpace();
        const char* member_at = p_;
        if (!seen)
          return Fail(member_at, "unknown field " + Abbreviated(QuotedText(scratch_)) +
                                     "; a value has type, rows, cols and elements");
        // scratch_ still holds the field's name here, since nothing has been parsed into it since;
        // reading the field's value may replace it.
        if (*seen) return Fail(member_at, "the field " + QuotedText(scratch_) + " is given twice");
        *seen = member_at;
        if (seen == &type_at) {
          if (!Type(value)) return false;
        } else if (seen == &rows_at) {
          if (!Shape(&value->rows)) return false;
        } else if (seen == &cols_at) {
          if (!Shape(&value->cols)) return false;
        } else if (type_at && rows_at && cols_at) {
          // CountFits must come first: Elements multiplies rows by cols and reserves memory from
          // the result.
          if (!CountFits(*value, at) || !Elements(value, member_at)) return false;
          elements_read = true;
        } else if (!SkipValue(0)) {
          return false;
        }
      } while (Take(','));
      if (!Take('}')) return Fail(p_, "expected ',' or '}' in the object");
    }
    if (!type_at || !rows_at || !cols_at || !elements_at)
      return Fail(at, "a value needs type, rows, cols and elements");
    // In {"elements":[1,2],"type":"real","rows":1,"cols":2} the elements came first and were
    // skipped. p_ goes back to their '[' for a second reading and is then put back after the '}',
    // where the caller goes on.
    if (!elements_read) {
      if (!CountFits(*value, at)) return false;
      const char* after = p_;
      p_ = elements_at;
      if (!Elements(value, elements_at)) return false;
      p_ = after;
    }
    return true;
  }

  // ---- the plain forms JSON tools write: numbers, strings and arrays of them ----

  // A step of a JSON path to the value under key: .name, or ["other text"].
  static std::string PathStep(TnStringView key) {
    // A digit may stand anywhere but first: x1 gives .x1, while 1x gives ["1x"].
    const auto plain = [](tn_char u, bool first) {
      return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || (!first && u >= '0' && u <= '9');
    };
    // An empty key has no character to fail the test below, so it is ruled out here and takes the
    // bracketed form.
    bool name = !key.empty();
    for (size_t i = 0; i < key.size() && name; ++i) name = plain(key[i], i == 0);
    return name ? "." + Utf8FromUtf16(key) : "[" + QuotedText(key) + "]";
  }

  // true or false as 1 or 0, with --bools; null, and true and false without
  // it, fail naming the path.
  bool Boolean(double* x, const std::string& path) {
    // Word moves p_ past what it matches, so the start is kept, both to tell true from false by
    // its first letter and to place the failure.
    const char* at = p_;
    if (Word("true") || Word("false")) {
      const bool is_true = *at == 't';
      if (!options_.bools)
        return Fail(at, std::string(is_true ? "true" : "false") + " at " + path +
                            ": a value file has no true or false; --bools reads them as 1 and 0");
      *x = is_true ? 1 : 0;
      return true;
    }
    if (Word("null")) return Fail(at, "null at " + path + ": a value file has no null");
    return Fail(at, "expected a JSON value");
  }

  // [] (a 0x0 real), an array of numbers or of strings (a row), or an array
  // of equal-length arrays of them (a matrix, its rows as written). true and
  // false count as numbers with --bools.
  bool PlainArray(Value* value) {
    const std::string path = path_;
    const char* at = p_;
    ++p_;  // the '['
    *value = Value();
    // gathered must be complete before its elements can be placed: where an element goes depends
    // on the number of rows, which is not known until the last one is read.
    Value gathered;  // the elements in the order written: row by row
    bool kind_known = false;
    SkipSpace();
    if (Take(']')) return true;
    // The first element decides: anything but '[' makes this a row, and later elements must then
    // not be arrays either.
    if (p_ < end_ && *p_ != '[') {
      size_t n = 0;
      if (!PlainRow(&gathered, &kind_known, path, &n)) return false;
      *value = std::move(gathered);
      value->rows = n > 0 ? 1 : 0;
      value->cols = static_cast<int32_t>(n);
      return true;
    }
    size_t rows = 0;
    size_t cols = 0;
    do {
      SkipSpace();
      const std::string row_path = path + "[" + std::to_string(rows) + "]";
      const char* row_at = p_;
      if (p_ >= end_ || *p_ != '[')
        return Fail(row_at, "a mix at " + row_path + ": a matrix is an array of rows, each an array, and this is none");
      ++p_;
      size_t n = 0;
      SkipSpace();
      // An empty row is allowed here because PlainRow needs at least one element. [[],[]] thus
      // gives a 2x0 matrix.
      if (!Take(']') && !PlainRow(&gathered, &kind_known, row_path, &n)) return false;
      // The first row sets the width and the others are held to it, which the index arithmetic
      // below depends on.
      if (rows > 0 && n != cols)
        return Fail(row_at, "a ragged array at " + row_path + ": this row holds " + std::to_string(n) +
                                (n == 1 ? " element" : " elements") + ", the first " + std::to_string(cols));
      cols = n;
      // rows is tested on its own as well, because with empty rows the product stays 0 however
      // many rows there are.
      if (++rows > size_t(std::numeric_limits<int32_t>::max()) ||
          rows * cols > size_t(std::numeric_limits<int32_t>::max()))
        return Fail(at, "rows x cols must not exceed 2147483647 elements");
    } while (Take(','));
    if (!Take(']')) return Fail(p_, "expected ',' or ']' in the array");
    // Stored column by column.
    value->kind = gathered.kind;
    value->rows = static_cast<int32_t>(rows);
    value->cols = static_cast<int32_t>(cols);
    // With empty rows count is 0 and neither loop below runs, so i % cols never divides by zero.
    const size_t count = rows * cols;
    if (gathered.kind == Kind::String) {
      value->strings.resize(count);
      for (size_t i = 0; i < count; ++i) value->strings[(i % cols) * rows + i / cols] = std::move(gathered.strings[i]);
    } else {
      value->reals.resize(count);
      // Element i in written order lies in row i / cols and column i % cols. For [[1,2,3],[4,5,6]]
      // the 4 has i = 3, row 1 and column 0, so it goes to 0 * 2 + 1 = 1, and the whole is stored
      // as 1, 4, 2, 5, 3, 6.
      for (size_t i = 0; i < count; ++i) value->reals[(i % cols) * rows + i / cols] = gathered.reals[i];
    }
    return true;
  }

  // The elements of a row after its '[' up to its ']', appended to into: all
  // numbers or all strings (the first element of the value decides which).
  // *n: how many.
  bool PlainRow(Value* into, bool* kind_known, const std::string& path, size_t* n) {
    // *n must be 0 on entry: it counts the elements and also numbers them in paths. The closing
    // ']' is taken here too, so the caller goes on after the row.
    do {
      SkipSpace();
      const std::string element_path = path + "[" + std::to_string(*n) + "]";
      const char* at = p_;
      if (p_ >= end_) return Fail(p_, "expected ',' or ']' in the array");
      const char c = *p_;
      if (c == '[' || c == '{')
        return Fail(at, std::string(c == '[' ? "an array" : "an object") + " at " + element_path +
                            ": a value is a number, a string, an array of them (a row) or an array of such "
                            "arrays (a matrix)");
      double x = 0;
      if (c == 'n') return Boolean(&x, element_path);  // fails, naming it
      // In a plain array a quote means text, so ["NaN"] holds a string of three letters; a quoted
      // NaN is a number where the full form says type real. Whatever does not start with a quote
      // counts as a number, and Real or Boolean refuses it if it is none.
      const Kind kind = c == '"' ? Kind::String : Kind::Real;
      // kind_known belongs to the whole value and is passed on from row to row, so numbers in one
      // row and strings in the next are caught as well: [[[1],["a"]]] fails at $[0][1][0].
      if (!*kind_known) {
        into->kind = kind;
        *kind_known = true;
      } else if (kind != into->kind) {
        return Fail(at, "a mix at " + element_path + ": " + (kind == Kind::String ? "a string among numbers" : "a number among strings") +
                            "; an array holds numbers or strings, not both");
      }
      if (kind == Kind::String) {
        into->strings.emplace_back(TnString());
        if (!String(&*into->strings.back())) return false;
      } else {
        if ((c == 't' || c == 'f') ? !Boolean(&x, element_path) : !Real(&x)) return false;
        into->reals.push_back(x);
      }
      ++*n;
    } while (Take(','));
    if (!Take(']')) return Fail(p_, "expected ',' or ']' in the array");
    return true;
  }

  // Sets the kind that Elements later switches on, which is why ValueObject reads the elements
  // after the type.
  bool Type(Value* value) {
    const char* at = p_;
    const char* problem = "type must be \"real\", \"string\" or \"complex\"";
    if (p_ >= end_ || *p_ != '"') return Fail(at, problem);
    if (!String(&scratch_)) return false;
    if (Is(scratch_, "real")) value->kind = Kind::Real;
    else if (Is(scratch_, "string")) value->kind = Kind::String;
    else if (Is(scratch_, "complex")) value->kind = Kind::Complex;
    else return Fail(at, problem);
    return true;
  }

  // rows or cols: a whole number from 0 to 2^31 - 1.
  bool Shape(int32_t* out) {
    const char* at = p_;
    const char* problem = "rows and cols must be whole numbers from 0 to 2147483647";
    // Number looks at *p_ without a check of its own, so the end of the text and any other kind of
    // value are turned away here.
    if (p_ >= end_ || !(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return Fail(at, problem);
    // The common form, a few plain digits, is read here; any other number
    // as Number reads it.
    const char* digit = p_;
    // At most ten digits are added up, so the sum stays below 10^10 and cannot overflow 64 bits.
    int64_t whole = 0;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (; digit < end_ && digit - p_ < 10 && is_digit(*digit); ++digit) whole = whole * 10 + (*digit - '0');
    // Not plain: a leading zero before more digits, or more of a number after them.
    const bool plain = digit > p_ && (*p_ != '0' || digit - p_ == 1) &&
                       (digit == end_ || !(*digit == '.' || *digit == 'e' || *digit == 'E' || is_digit(*digit)));
    // 2147483648 is plain but too large; it falls through to Number and is refused by the range
    // check after it.
    if (plain && whole <= std::numeric_limits<int32_t>::max()) {
      p_ = digit;
      *out = static_cast<int32_t>(whole);
      return true;
    }
    double x = 0;
    // exact is false because the test below is the stricter one. 2e1 is taken as 20, 2.5 fails the
    // floor test, and 1e999 comes back as infinity and fails the range test.
    if (!Number(&x, false)) return false;
    if (!(x >= 0 && x <= std::numeric_limits<int32_t>::max() && x == std::floor(x))) return Fail(at, problem);
    *out = static_cast<int32_t>(x);
    return true;
  }

  bool CountFits(const Value& value, const char* at) {
    // Multiplied as 64-bit numbers, where two values below 2^31 cannot overflow. 65536 x 32768 is
    // 2147483648, one more than allowed.
    if (uint64_t(value.rows) * uint64_t(value.cols) <= uint64_t(std::numeric_limits<int32_t>::max())) return true;
    return Fail(at, "rows x cols must not exceed 2147483647 elements");
  }

  bool Elements(Value* value, const char* at) {
    // Needs the kind, rows and cols set and CountFits passed.
    const size_t count = size_t(value->rows) * size_t(value->cols);
    const auto problem = [count] {
      return "elements must be an array of rows x cols = " + std::to_string(count) + " elements";
    };
    SkipSpace();
    if (!Take('[')) return Fail(at, problem());
    // Each element takes at least two bytes of text, so a wrong shape
    // cannot make this reserve more than the text could fill.
    const size_t expected = std::min(count, static_cast<size_t>(end_ - p_) / 2 + 1);
    switch (value->kind) {
      case Kind::Real: value->reals.reserve(expected); break;
      case Kind::Complex: value->complexes.reserve(expected); break;
      case Kind::String: value->strings.reserve(expected); break;
    }
    size_t n = 0;
    if (!Take(']')) {
      do {
        // Tested before the element is read, so a surplus one is refused at once and the index
        // given to Element stays below count. StringElement relies on that when it marks
        // odd_length.
        if (n == count) return Fail(at, problem());
        if (!Element(value, n)) return false;
        ++n;
      } while (Take(','));
      if (!Take(']')) return Fail(p_, "expected ',' or ']' in the array");
    }
    if (n != count) return Fail(at, problem());
    return true;
  }

  // Appends one element to the vector that matches the kind. The index matters to strings alone,
  // whose odd_length flags are set by position.
  bool Element(Value* value, size_t index) {
    SkipSpace();
    switch (value->kind) {
      case Kind::Real: {
        double x = 0;
        if (!Real(&x)) return false;
        value->reals.push_back(x);
        return true;
      }
      case Kind::Complex: {
        const char* at = p_;
        const char* problem = "a complex element is [re, im]";
        double re = 0, im = 0;
        if (!Take('[')) return Fail(at, problem);
        if (!Real(&re)) return false;
        if (!Take(',')) return Fail(at, problem);
        if (!Real(&im)) return false;
        if (!Take(']')) return Fail(at, problem);
        value->complexes.emplace_back(re, im);
        return true;
      }
      case Kind::String: return StringElement(value, index);
    }
    return false;
  }

  // A number, NaN, Infinity, -Infinity (bare or in quotes), or
  // {"float64_hex":"..."}.
  bool Real(double* x) {
    SkipSpace();
    const char* at = p_;
    const char* problem =
        "expected a number, NaN, Infinity, -Infinity (bare or in quotes) or {\"float64_hex\":\"16 hex digits\"}";
    if (p_ >= end_) return Fail(at, problem);
    const char c = *p_;
    if (c == '-' && end_ - p_ > 1 && p_[1] == 'I') {
      if (!Word("-Infinity")) return Fail(at, problem);
      *x = -std::numeric_limits<double>::infinity();
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(x);
    if (Word("NaN")) {
      *x = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (Word("Infinity")) {
      *x = std::numeric_limits<double>::infinity();
      return true;
    }
    if (c == '"') {
      // This overwrites scratch_, so no caller may still need a name kept there.
      if (!String(&scratch_)) return false;
      if (Is(scratch_, "NaN")) *x = std::numeric_limits<double>::quiet_NaN();
      else if (Is(scratch_, "Infinity")) *x = std::numeric_limits<double>::infinity();
      else if (Is(scratch_, "-Infinity")) *x = -std::numeric_limits<double>::infinity();
      else return Fail(at, problem);
      return true;
    }
    if (c == '{') {
      std::string hex;
      if (!HexObject("float64_hex", &hex)) return false;
      // HexObject has already turned pairs of digits into bytes, so 16 digits arrive here as 8
      // bytes.
      if (hex.size() != 8) return Fail(at, "float64_hex takes 16 hex digits: the double's 64 bits, sign bit first");
      uint64_t bits = 0;
      // The first byte written is the most significant whatever the byte order of the machine:
      // 3FF0000000000000 gives 1.0.
      for (const char byte : hex) bits = (bits << 8) | static_cast<unsigned char>(byte);
      *x = DoubleOf(bits);
      return true;
    }
    return Fail(at, problem);
  }

  bool StringElement(Value* value, size_t index) {
    const char* at = p_;
    if (p_ < end_ && *p_ == '"') {
      value->strings.emplace_back(TnString());
      return String(&*value->strings.back());
    }
    // null is an element with no text at all, kept apart from "", which is a text of length 0.
    if (Word("null")) {
      value->strings.emplace_back(std::nullopt);
      return true;
    }
    if (p_ < end_ && *p_ == '{') {
      std::string bytes;
      if (!HexObject("utf16le_hex", &bytes)) return false;
      // Strings are held in two-byte units, so an odd byte count gets a zero byte added and a flag
      // that says so. "414243" becomes 41 42 43 00, two units, and ElementJson leaves the last
      // byte out again.
      if (bytes.size() % 2) {
        bytes += '\0';
        // The flags are made when the first odd element turns up, at full size, so a value without
        // one carries no flags.
        if (value->odd_length.empty()) value->odd_length.resize(size_t(value->rows) * size_t(value->cols));
        value->odd_length[index] = true;
      }
      TnString text(bytes.size() / sizeof(tn_char), 0);
      // The bytes are copied as they stand, so the units have the intended values on a
      // little-endian machine.
      std::memcpy(text.data(), bytes.data(), bytes.size());
      value->strings.emplace_back(std::move(text));
      return true;
    }
    return Fail(at, "a string element is a string, null or {\"utf16le_hex\":\"hex bytes\"}");
  }

  // {"NAME":"hex digits"}: the bytes they spell.
  bool HexObject(const char* name, std::string* bytes) {
    // The caller has seen the '{' at p_ and passes *bytes empty, since decoded bytes are appended
    // to it. scratch_ holds first the name and then the digits.
    const char* at = p_;
    const std::string problem = std::string("expected {\"") + name + "\":\"hex digits\"}";
    ++p_;  // the '{'
    SkipSpace();
    if (p_ >= end_ || *p_ != '"' || !String(&scratch_)) return Fail(at, problem);
    if (!Is(scratch_, name) || !Take(':')) return Fail(at, problem);
    SkipSpace();
    const char* hex_at = p_;
    if (p_ >= end_ || *p_ != '"' || !String(&scratch_)) return Fail(at, problem);
    if (scratch_.size() % 2) return Fail(hex_at, std::string(name) + " takes pairs of hex digits, one pair a byte");
    for (size_t i = 0; i < scratch_.size(); i += 2) {
      // Units from 0x80 up must be turned away before they are narrowed to char: U+0141 would
      // otherwise become 0x41 and pass as the digit A.
      const int high = scratch_[i] < 0x80 ? HexValue(static_cast<char>(scratch_[i])) : -1;
      const int low = scratch_[i + 1] < 0x80 ? HexValue(static_cast<char>(scratch_[i + 1])) : -1;
      if (high < 0 || low < 0) return Fail(hex_at, std::string(name) + " takes hex digits only");
      *bytes += static_cast<char>(high * 16 + low);
    }
    if (!Take('}')) return Fail(at, problem);
    return true;
  }

  // A JSON number, as the nearest double. from_chars reads it first, then
  // the little that JSON forbids and from_chars takes is looked for in the
  // text it read. Unless options_.round (or !exact, for rows and cols, which
  // are checked after), an integer no double holds exactly and a number
  // beyond the doubles' range are refused.
  bool Number(double* x, bool exact = true) {
    const char* start = p_;
    const char* digits = start + (*start == '-' ? 1 : 0);
    // Requires a digit after the optional minus sign. This also keeps from_chars from seeing -inf
    // or -nan, which it would accept.
    if (digits >= end_ || *digits < '0' || *digits > '9') return Fail(start, "malformed number");
    // Its length first, looking no further than the limit.
    const char* look = start;
    // One character beyond the limit is enough to know that the number is too long, so a run of
    // digits of any length costs no more than that.
    const char* const look_end = start + std::min<size_t>(static_cast<size_t>(end_ - start), kMaxJsonNumberLength + 1);
    while (look < look_end && (IsDigit(*look) || *look == '.' || *look == 'e' || *look == 'E' || *look == '-' || *look == '+'))
      ++look;
    if (static_cast<size_t>(look - start) > kMaxJsonNumberLength)
      return Fail(start, "a number longer than " + std::to_string(kMaxJsonNumberLength) + " characters, the limit");
    const auto [stop, ec] = std::from_chars(start, end_, *x);
    // from_chars takes the longest number it can and stops. For 1e it reads the 1 and leaves the
    // e; for 1.2.3 it leaves the second '.'. What is left over shows that the number was
    // malformed.
    if (stop < end_ && (*stop == '.' || *stop == 'e' || *stop == 'E' || IsDigit(*stop))) {
      p_ = stop + 1;
      return Fail(p_, *stop == '.' ? "malformed number: digits must follow '.'"
                                   : "malformed number: digits must follow the exponent");
    }
    p_ = stop;
    // 01 is refused here, while 0 and 0.5 pass because no digit follows the 0.
    if (*digits == '0' && digits + 1 < stop && IsDigit(digits[1]))
      return Fail(start, "malformed number: a number does not begin with 0");
    bool integer = true;
    // Finds out whether the text is an integer and catches what from_chars allows but JSON does
    // not: 1. and 1.e5 both have a '.' with no digit after it.
    for (const char* c = digits; c < stop; ++c) {
      if (*c == 'e' || *c == 'E') integer = false;
      if (*c != '.') continue;
      integer = false;
      if (c + 1 == stop || !IsDigit(c[1])) return Fail(c + 1, "malformed number: digits must follow '.'");
    }
    const std::string_view text(start, static_cast<size_t>(stop - start));
    // from_chars leaves *x unchanged in this case, so the value has to be set here. 1e-400 becomes
    // 0 and -1e-400 becomes -0; 1e400 is refused, or becomes Infinity with the round option.
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range, or so small that it is a zero: which, strtod tells
      // (the number is short, and tnmap's numbers are in the C locale).
      const std::string copy(text);
      const bool beyond = std::isinf(std::strtod(copy.c_str(), nullptr));
      const bool negative = *start == '-';
      *x = beyond ? (negative ? -1.0 : 1.0) * std::numeric_limits<double>::infinity() : (negative && !integer ? -0.0 : 0.0);
      if (beyond && exact && !options_.round) {
        // Tells the user of the parser that the round option would have let this number through.
        rounding_ = true;
        return Fail(start, "the number " + Abbreviated(text) + " is beyond the range of a double");
      }
      return true;
    }
    if (ec != std::errc()) return Fail(start, "malformed number");
    // Fractions and numbers with an exponent may be rounded to the nearest double; the exactness
    // rule below holds for integers written out in full.
    if (!integer) return true;
    // -0 loses its sign here, while -0.0 counts as no integer and has returned above with its sign
    // kept. RealJson writes negative zero as -0.0 for this reason.
    if (*x == 0) {  // -0 is the integer 0
      *x = 0;
      return true;
    }
    if (stop - digits <= 15 || !exact || options_.round) return true;  // 15 digits: always exact
    // The double's own digits, all of them, against the number's.
    char held[400];
    // Prints the double as a whole number without rounding; the largest has 309 digits, so 400
    // bytes are enough. For 9007199254740993 the nearest double prints as 9007199254740992, the
    // texts differ, and the number is refused.
    const auto written = std::to_chars(held, held + sizeof held, std::fabs(*x), std::chars_format::fixed, 0);
    if (std::string_view(held, static_cast<size_t>(written.ptr - held)) == std::string_view(digits, static_cast<size_t>(stop - digits)))
      return true;
    rounding_ = true;
    return Fail(start, "the integer " + Abbreviated(text) + " is no double: the nearest is " +
                           (*start == '-' ? "-" : "") + std::string(held, written.ptr));
  }

  // Reads one code unit and does not look for its partner; the two halves of a pair come from two
  // escapes in a row and are appended one after the other.
  bool Hex4(unsigned* unit) {
    if (end_ - p_ < 4) return Fail(p_, "\\u takes four hex digits");
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(p_[i]);
      if (digit < 0) return Fail(p_, "\\u takes four hex digits");
      *unit = *unit * 16 + static_cast<unsigned>(digit);
    }
    p_ += 4;
    return true;
  }

  // A string at p_ (its opening quote), into *out; \uXXXX gives one UTF-16
  // code unit, a lone surrogate included.
  bool String(TnString* out) {
    // p_ must stand on the opening quote, which is stepped over unseen. Each pass of the loop then
    // takes a run of plain ASCII and after it one special thing: the closing quote, a run of UTF-8
    // or an escape.
    out->clear();
    const char* const start = p_++;
    while (true) {
      // No further than the limit allows: a string of any length is refused
      // having looked at no more of it than that.
      if (out->size() > kMaxJsonStringLength)
        return Fail(start, "a string longer than " + std::to_string(kMaxJsonStringLength) + " characters, the limit");
      const char* run = p_;
      // The run may reach one unit past the limit, and the check at the top of the loop then
      // refuses it. That check has also made sure that the subtraction does not go below zero.
      const char* const run_end = p_ + std::min<size_t>(static_cast<size_t>(end_ - p_), kMaxJsonStringLength + 1 - out->size());
      while (p_ < run_end) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      // ASCII: one code unit a byte, widened in place (an append of char
      // iterators would build a temporary string of its own first).
      const size_t had = out->size();
      out->resize(had + static_cast<size_t>(p_ - run));
      std::copy(run, p_, out->data() + had);
      if (p_ == run_end && p_ < end_) continue;  // at the limit: the check above
      if (p_ >= end_) return Fail(p_, "string not closed");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters, a line break among them, are not allowed inside a JSON string, so
      // a quote left open is found at the end of its line.
      if (c < 0x20) return Fail(p_, "a control character in a string must be escaped");
      if (c >= 0x80) {
        const char* from = p_;
        // Three bytes at most for each code unit the limit leaves, ended at
        // the start of a character, so that a cut run holds more than the
        // limit allows.
        const size_t most = 3 * (kMaxJsonStringLength + 1 - out->size()) + 3;
        while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80 && static_cast<size_t>(p_ - from) < most) ++p_;
        // When the cut fell inside a character, the next byte is a continuation byte (10xxxxxx);
        // stepping back to its first byte keeps the conversion from calling good text broken.
        // Three steps are enough for a character of at most four bytes.
        for (int back = 0; back < 3 && p_ < end_ && (static_cast<unsigned char>(*p_) & 0xC0) == 0x80; ++back) --p_;
        size_t bad = 0;
        // bad is counted from the start of the run, so adding it to from points the failure at the
        // offending byte.
        if (!AppendUtf16FromUtf8(*out, std::string_view(from, static_cast<size_t>(p_ - from)), &bad))
          return Fail(from + bad, "the string holds bytes that are not UTF-8");
        continue;
      }
      ++p_;  // the backslash
      const char escape = p_ < end_ ? *p_ : '\0';
      ++p_;
      switch (escape) {
        case '"': *out += tn_char('"'); break;
        case '\\': *out += tn_char('\\'); break;
        case '/': *out += tn_char('/'); break;
        case 'b': *out += tn_char('\b'); break;
        case 'f': *out += tn_char('\f'); break;
        case 'n': *out += tn_char('\n'); break;
        case 'r': *out += tn_char('\r'); break;
        case 't': *out += tn_char('\t'); break;
        case 'u': {
          unsigned unit = 0;
          if (!Hex4(&unit)) return false;
          *out += static_cast<tn_char>(unit);
          break;
        }
        default: return Fail(p_ - 1, "unknown escape in a string");
      }
    }
  }

  // Steps over any JSON value, checking it.
  bool SkipValue(int depth) {
    // Used for elements that come before their type and shape. Nothing is kept from this pass, and
    // scratch_ is overwritten by it.
    SkipSpace();
    // Each level of nesting is a call, so this limit also bounds the stack that a document can
    // use.
    if (depth > kMaxJsonDepth)
      return Fail(p_, "arrays and objects nested more than " + std::to_string(kMaxJsonDepth) + " deep, the limit");
    if (p_ >= end_) return Fail(p_, "the text ends where a value was expected");
    const char c = *p_;
    if (c == '"') return String(&scratch_);
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++p_;
      if (Take(close)) return true;
      do {
        if (c == '{') {
          SkipSpace();
          if (p_ >= end_ || *p_ != '"') return Fail(p_, "expected a key in double quotes");
          if (!String(&scratch_)) return false;
          if (!Take(':')) return Fail(p_, "expected ':' after the key");
        }
        if (!SkipValue(depth + 1)) return false;
      } while (Take(','));
      if (!Take(close)) return Fail(p_, c == '[' ? "expected ',' or ']' in the array" : "expected ',' or '}' in the object");
      return true;
    }
    if (Word("true") || Word("false") || Word("null")) return true;
    double x = 0;
    // Quotes and braces were dealt with above, so what can still succeed here is a number, NaN or
    // an infinity.
    return Real(&x);
  }

  // Indexes into the keys parsed so far, for finding a key given twice.
  struct KeyHash {
    // The set stores indexes in place of second copies of the keys; hashing and comparing go
    // through the pointer to the texts themselves.
    const std::deque<TnString>* keys;
    size_t operator()(size_t i) const { return std::hash<TnString>()((*keys)[i]); }
  };
  struct KeyEqual {
    const std::deque<TnString>* keys;
    // Compares texts, so two different indexes count as equal when their keys are spelled the
    // same.
    bool operator()(size_t a, size_t b) const { return (*keys)[a] == (*keys)[b]; }
  };

  std::string_view text_;
  // The next byte to read. Skipped elements make it go back once, in ValueObject; otherwise
  // parsing moves it forward.
  const char* p_;
  const char* end_;
  const JsonOptions options_;
  // Null until something fails; Fail uses that to tell the first failure from later ones.
  const char* failed_at_ = nullptr;
  std::string message_;
  bool rounding_ = false;  // the failure is a number JsonOptions::round would take
  // Shared by the methods that need a string for a moment only. Its contents last until the next
  // string is read into it.
  TnString scratch_;
  JsonValueSink& sink_;
  std::string path_;  // the JSON path of the value being read: $[0], $.key
  // The keys of a Map so far (a deque: it grows without moving them), and
  // where each was, for finding a key given twice.
  std::deque<TnString> keys_;
  // Runs parallel to keys_: entry i is where key i begins in the text.
  std::vector<const char*> key_offsets_;
  std::unordered_set<size_t, KeyHash, KeyEqual> seen_keys_;
};

void AppendHex(std::string& out, const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x4A gives 4A.
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
}

// text at out, which has room for it; answers the end.
char* PutText(char* out, std::string_view text) {
  // Neither ends the text with a zero nor checks for room; the caller has made sure of the space.
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// One real element as JSON at out, which has room for kLongestReal bytes;
// answers the end.
char* RealJson(char* out, double x) {
  const auto put = [out](std::string_view text) { return PutText(out, text); };
  if (std::isnan(x)) {
    const uint64_t bits = BitsOf(x);
    // Any other NaN, such as a negative one, takes the hex form below.
    if (bits == kDefaultNan) return put("\"NaN\"");
    char* end = put("{\"float64_hex\":\"");
    // Sixteen digits, the top four bits first, the order in which Parser::Real puts them together
    // again.
    for (int shift = 60; shift >= 0; shift -= 4) *end++ = kHexDigits[(bits >> shift) & 15];
    std::memcpy(end, "\"}", 2);
    return end + 2;
  }
  // Quoted, because JSON itself has no spelling for infinities and a standard reader would stop at
  // the bare word.
  if (std::isinf(x)) return put(x < 0 ? "\"-Infinity\"" : "\"Infinity\"");
  // to_chars would give -0, which Parser::Number reads as the integer 0, losing the sign.
  if (x == 0 && std::signbit(x)) return put("-0.0");
  // Without a precision to_chars writes the shortest text that reads back as the same double,
  // which fits well within kLongestReal.
  return std::to_chars(out, out + kLongestReal, x).ptr;
}

// Elements [begin, end) of a real (doubles_per_element 1) or complex (2)
// matrix as JSON, each after a comma but the very first of the matrix.
std::string RealElements(const double* reals, size_t doubles_per_element, size_t begin, size_t end) {
  // Room for the worst case, cut to size at the end. A complex element needs at most 2 * 40
  // digits, two brackets and two commas, 84 bytes, and is given 85.
  std::string text((end - begin) * (doubles_per_element * (kLongestReal + 1) + 3), '\0');
  char* out = text.data();
  for (size_t i = begin; i < end; ++i) {
    // Tests the position in the whole matrix and not in the block, so a block that starts at
    // element 131072 opens with a comma and the blocks can be joined as they are.
    if (i) *out++ = ',';
    if (doubles_per_element == 1) {
      out = RealJson(out, reals[i]);
    } else {
      *out++ = '[';
      out = RealJson(out, reals[2 * i]);
      *out++ = ',';
      out = RealJson(out, reals[2 * i + 1]);
      *out++ = ']';
    }
  }
  text.resize(static_cast<size_t>(out - text.data()));
  return text;
}

}  // namespace

std::string ElementJson(const Value& value, size_t i) {
  char text[2 * kLongestReal + 4];
  char* end = text;
  switch (value.kind) {
    case Kind::Real: end = RealJson(end, value.reals[i]); break;
    case Kind::Complex:
      *end++ = '[';
      end = RealJson(end, value.complexes[i].real());
      *end++ = ',';
      end = RealJson(end, value.complexes[i].imag());
      *end++ = ']';
      break;
    case Kind::String: {
      // Returned directly, since strings do not go through the small buffer above.
      if (!value.strings[i]) return "null";
      const TnString& units = *value.strings[i];
      if (!value.OddLength(i)) return QuotedText(units);
      std::string out = "{\"utf16le_hex\":\"";
      // The last byte is the zero that was added to fill up the final unit, so it is left out.
      AppendHex(out, reinterpret_cast<const unsigned char*>(units.data()), units.size() * sizeof(tn_char) - 1);
      return out + "\"}";
    }
  }
  return std::string(text, end);
}

JsonWriter::JsonWriter(JsonSink sink) : sink_(std::move(sink)), buffer_(new char[kCapacity]) {}

void JsonWriter::Text(std::string_view text) {
  while (!text.empty()) {
    // Longer text goes through in pieces, since no more than kCapacity bytes can be asked of the
    // buffer at once.
    const size_t n = std::min(text.size(), kCapacity);
    std::memcpy(Room(n), text.data(), n);
    // Room hands out the place and leaves used_ alone; whoever writes there must add what was
    // written.
    used_ += n;
    text.remove_prefix(n);
  }
}

void JsonWriter::Quoted(TnStringView text) {
  // text_ is a member so that its storage is used again from one string to the next.
  text_.clear();
  AppendQuoted(text_, text);
  Text(text_);
}

bool JsonWriter::Flush() {
  // After one failure the sink is not called again and failed_ stays set. used_ is reset all the
  // same, so the writer can be driven on without harm while its output is dropped, and the failure
  // can be asked about at the end.
  if (!failed_ && used_ && !sink_(buffer_.get(), used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

void JsonWriter::Real(double x) {
  // Asks for the longest possible number, then counts just the bytes that were written.
  char* out = Room(kLongestReal);
  used_ += static_cast<size_t>(RealJson(out, x) - out);
}

void JsonWriter::StringElement(std::string_view bytes) {
  // A null data pointer marks an element with no text; an empty view with a pointer is the string
  // "".
  if (!bytes.data()) return Text("null");
  // Here the size is the true byte count with no filler, so all the bytes are spelled out, where
  // ElementJson leaves one off.
  if (bytes.size() % 2) {
    text_ = "{\"utf16le_hex\":\"";
    AppendHex(text_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    text_ += "\"}";
    return Text(text_);
  }
  units_.resize(bytes.size() / sizeof(tn_char));
  // Copied because a view of bytes need not be aligned for tn_char.
  if (!bytes.empty()) std::memcpy(units_.data(), bytes.data(), bytes.size());
  Quoted(units_);
}

void JsonWriter::WriteValue(const ValueView& value) {
  // The head, in one piece of the buffer.
  char* const head = Room(kLongestHead);
  char* out = PutText(head, "{\"type\":\"");
  out = PutText(out, KindName(value.kind));
  out = PutText(out, "\",\"rows\":");
  out = std::to_chars(out, head + kLongestHead, value.rows).ptr;
  out = PutText(out, ",\"cols\":");
  out = std::to_chars(out, head + kLongestHead, value.cols).ptr;
  out = PutText(out, ",\"elements\":[");
  // The head was written through a plain pointer, so it is counted here, before anything else asks
  // for room.
  used_ += static_cast<size_t>(out - head);
  if (value.kind != Kind::String && value.count > kBlockElements) {
    // Number formatting is most of the time export takes: blocks of a large
    // matrix are formatted side by side and written in order.
    const size_t per_element = value.kind == Kind::Complex ? 2 : 1;
    // hardware_concurrency may answer 0 when it does not know; clamping gives one to four threads.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    // One round formats a block per thread and writes them out, so memory holds a few blocks and
    // not the whole matrix. With two threads, 300000 elements take two rounds: 0 to 131072 and on
    // to 262144, then 262144 to 300000 and an empty block.
    for (size_t begin = 0; begin < value.count; begin += threads * kBlockElements) {
      // Sized before the threads start and not changed while they run, so each can write its own
      // entry without a lock.
      std::vector<std::string> blocks(threads);
      std::vector<std::thread> workers;
      for (size_t t = 0; t < threads; ++t) {
        const size_t from = std::min(value.count, begin + t * kBlockElements);
        const size_t to = std::min(value.count, from + kBlockElements);
        // t, from and to are captured by value because they change or end with each turn of the
        // loop while the thread may still be running.
        const auto format = [&blocks, &value, t, from, to, per_element] {
          blocks[t] = RealElements(value.reals, per_element, from, to);
        };
        try {
          workers.emplace_back(format);
        } catch (const std::system_error&) {  // no thread to be had: this one does it
          format();
        }
      }
      // All must be done before the blocks are read, and before blocks goes out of scope with the
      // threads still holding references to it.
      for (std::thread& worker : workers) worker.join();
      for (const std::string& block : blocks) Text(block);
    }
    return Text("]}");
  }
  for (size_t i = 0; i < value.count; ++i) {
    if (i) Put(',');
    switch (value.kind) {
      case Kind::Real: Real(value.reals[i]); break;
      case Kind::Complex:
        Put('[');
        // Complex elements lie as pairs in reals, the real part at 2 * i and the imaginary part
        // right after it.
        Real(value.reals[2 * i]);
        Put(',');
        Real(value.reals[2 * i + 1]);
        Put(']');
        break;
      case Kind::String: StringElement(value.strings[i]); break;
    }
  }
  Text("]}");
}

// Uses a bare number or string for a 1x1 value where the reader would get the same value back, and
// the full form for the rest.
void JsonWriter::WriteCompact(const ValueView& value) {
  if (value.count == 1 && value.rows == 1 && value.cols == 1) {
    // NaN and the infinities are written in quotes, and a bare quoted string is read as text, so
    // they need the full form that names the type.
    if (value.kind == Kind::Real && std::isfinite(value.reals[0])) return Real(value.reals[0]);
    // An odd number of bytes needs utf16le_hex, which the reader knows only as an element inside
    // the full form.
    if (value.kind == Kind::String && value.strings[0].size() % 2 == 0) {
      if (!value.strings[0].data()) return Text("\"\"");  // no text: the same bytes in a file as ""
      return StringElement(value.strings[0]);
    }
  }
  WriteValue(value);
}

bool ParseJsonValues(std::string_view text, JsonValueSink& sink, JsonError* error, const JsonOptions& options) {
  // Removed before parsing starts, so reported lines and columns do not count it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte-order mark
  Parser parser(text, sink, options);
  if (parser.Document()) return true;
  // *error is filled in on failure and left alone on success.
  parser.Error(error);
  return false;
}

JsonDocument::~JsonDocument() {
  // Null when the text was read or converted into held_, which frees itself.
  if (mapped_) UnmapFile(mapped_, mapped_size_);
}

bool JsonDocument::Open(const std::string& path, std::string* reason) {
  // Goes first, since the file opened and read below is the one at input_.path().
  if (!input_.Open(path, reason)) return false;
  std::FILE* file = OpenFile(input_.path(), "rb");
  if (!file) {
    *reason = FileErrorText(errno);
    return false;
  }
  const int64_t size = RegularFileSize(file);
  // Refused before it is mapped or read into memory. The parser checks again, for text that comes
  // another way or grows when converted.
  if (size > 0 && static_cast<uint64_t>(size) > kMaxJsonDocumentSize) {
    std::fclose(file);
    *reason = "the document is larger than " + std::to_string(kMaxJsonDocumentSize >> 30) + " GiB, the limit";
    return false;
  }
  // The mapping stays usable after the file is closed. A size of 0 or less is not mapped, and the
  // file is then read in the ordinary way below.
  if (size > 0) mapped_ = MapFile(file, static_cast<size_t>(size));
  std::fclose(file);
  if (mapped_) {
    mapped_size_ = static_cast<size_t>(size);
    const std::string_view head = text().substr(0, 4);
    // Looks for the byte-order marks of UTF-16 in both orders and of big-endian UTF-32. The
    // little-endian UTF-32 mark begins with FF FE and is caught by the first test.
    const bool wide = head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF" ||
                      head == std::string_view("\0\0\xFE\xFF", 4);
    // The common case: the text is parsed straight from the mapping, with no copy made.
    if (!wide) return true;
    // Copied before it is unmapped, since the conversion needs text it can change. mapped_ is then
    // set to null so that the destructor does not unmap it a second time.
    held_.assign(mapped_, mapped_size_);
    UnmapFile(mapped_, mapped_size_);
    mapped_ = nullptr;
  } else if (!ReadWholeFile(input_.path(), &held_, reason)) {  // empty, or not to be mapped
    return false;
  }
  return TextAsUtf8(&held_, reason);
}

}  // namespace tnmap
