// The JSON form of values, for `tnmap export` and `tnmap import`: a writer
// that streams values to any byte sink, and a reader that parses a document
// of values straight into Values, with no tree in between. Strings are held as
// UTF-16 so that \uXXXX escapes of lone surrogates come through unchanged.
//
// A value is {"type":"real"|"string"|"complex","rows":R,"cols":C,
// "elements":[...]}, the elements in storage order. Element forms that JSON
// numbers and strings cannot carry:
//   -0.0                      negative zero (-0 is the integer 0, as JSON readers take it)
//   "NaN" "Infinity" "-Infinity"   the default quiet NaN (7FF8000000000000) and the infinities
//   {"float64_hex":"FFF8000000000000"}   any other NaN: its 64 bits, sign bit first
//   {"utf16le_hex":"610062"}  a string element of an odd number of bytes, byte by byte
// Complex elements are [re, im]; null string elements are null.
//
// The compact form (export --compact) writes a 1x1 real as a bare number
// (when its element is one: not NaN or an infinity) and a 1x1 string of an
// even number of bytes as a bare string; the reader takes both forms.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/tn_char.h"
#include "tools/tnmap/input_file.h"
#include "tools/tnmap/value.h"

namespace tnmap {

// Where the writer's JSON text goes; answers false when the bytes could not
// all be written.
using JsonSink = std::function<bool(const char* bytes, size_t n)>;

// Gathers JSON text and hands it to the sink in large pieces. After the sink
// fails once, nothing more is handed to it and Flush answers false.
class JsonWriter {
 public:
  explicit JsonWriter(JsonSink sink);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void Text(std::string_view text);
  // A string in double quotes, as QuotedText writes it.
  void Quoted(TnStringView text);
  void WriteValue(const ValueView& value);
  // The compact form where there is one: a 1x1 real whose element is a JSON
  // number as that number, a 1x1 string of an even number of bytes as that
  // string; else the value as WriteValue writes it.
  void WriteCompact(const ValueView& value);
  // Hands everything gathered to the sink; true when every byte went.
  bool Flush();

 private:
  static constexpr size_t kCapacity = size_t{1} << 18;
  // {"type":"complex","rows":-2147483648,"cols":-2147483648,"elements":[
  static constexpr size_t kLongestHead = 80;
  // Room for n <= kCapacity bytes at the end of the buffer.
  char* Room(size_t n) {
    if (used_ + n > kCapacity) Flush();
    return buffer_.get() + used_;
  }
  void Put(char c) {
    *Room(1) = c;
    ++used_;
  }
  void Real(double x);
  void StringElement(std::string_view bytes);

  JsonSink sink_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  bool failed_ = false;
  TnString units_;    // a string element's code units
  std::string text_;  // and its quoted text
};

// Element i of value (counted from 0 in storage order) as the writer writes
// it, for listings that show elements one by one.
std::string ElementJson(const Value& value, size_t i);

struct JsonError {
  int line = 0;
  int column = 0;  // in characters, from 1
  std::string message;
  bool rounding = false;  // a number no double holds: JsonOptions::round would take it
};

// Limits of what ParseJsonValues reads, each an error that names it and
// where: arrays and objects nested deeper, a number of more characters, a
// string of more UTF-16 code units, a document of more bytes.
constexpr int kMaxJsonDepth = 64;
constexpr size_t kMaxJsonNumberLength = 4096;
constexpr size_t kMaxJsonStringLength = size_t{1} << 26;
constexpr uint64_t kMaxJsonDocumentSize = uint64_t{1} << 34;

struct JsonOptions {
  // A JSON integer that no double holds exactly (12345678901234567890), and
  // a number beyond the doubles' range (1e400), are refused unless round:
  // then they are the nearest double (an infinity beyond the range). Other
  // numbers with a fraction or an exponent are always the nearest double
  // (0.1, 1e-400), as JSON readers take them.
  bool round = false;
  bool bools = false;  // true and false as the numbers 1 and 0 (else a mistake)
};

// Where a JSON document of values goes, a value at a time as it is parsed:
// an array (a Container) or an object of keyed values (a Map), keys in the
// order written.
class JsonValueSink {
 public:
  // Once, before any value: whether the document is an object of keys.
  virtual void Begin(bool is_map) = 0;
  // The next value, with its key in a Map (null in a Container). False stops
  // the parse: the sink says why.
  virtual bool Take(const TnString* key, Value value) = 0;

 protected:
  ~JsonValueSink() = default;
};

// Parses text (UTF-8, an optional byte-order mark first), handing each
// value to sink as soon as it is parsed: a value object, or the compact
// forms (a bare number, or NaN, Infinity, -Infinity, is a 1x1 real; a bare
// string a 1x1 string). Also takes the bare words NaN, Infinity and
// -Infinity as elements, as some writers give them. Takes too the plain forms
// JSON tools write: an array of numbers or of strings is a row, an array of
// equal-length arrays of them a matrix (its rows as written), [] a 0x0 real.
// A ragged array, null, a mix of numbers and strings, true and false (unless
// options.bools) fail, the message naming the JSON path ($[2], $.key[0][1]).
// Refuses map keys a value file cannot hold (an unpaired surrogate, U+0000)
// and keys given twice. False with the first mistake's line, column and
// message (an empty message when the sink stopped it).
bool ParseJsonValues(std::string_view text, JsonValueSink& sink, JsonError* error,
                     const JsonOptions& options = JsonOptions());
// The text of a JSON document given by its path ("-": standard input, kept
// in a temporary file first): a file of UTF-8 is mapped, not read, so that a
// document of any size costs only the pages the parser looks at; UTF-16
// with its byte-order mark is made UTF-8 in memory.
class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  ~JsonDocument();

  // False with the reason when the file cannot be read, or is larger than
  // kMaxJsonDocumentSize.
  bool Open(const std::string& path, std::string* reason);
  std::string_view text() const { return mapped_ ? std::string_view(mapped_, mapped_size_) : std::string_view(held_); }

 private:
  InputFile input_;
  const char* mapped_ = nullptr;
  size_t mapped_size_ = 0;
  std::string held_;
};

}  // namespace tnmap
