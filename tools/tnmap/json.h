// The JSON form of values, for `tnmap export` and `tnmap import`: a writer
// that streams values to any byte sink, and a reader that parses a document
// of values straight into Values, with no tree in between. Strings are held as
// UTF-16 so that \uXXXX escapes of lone surrogates come through unchanged.
//
// A value is {"type":"real"|"string"|"complex","rows":R,"cols":C,
// "elements":[...]}, the elements in storage order. Element forms that JSON
// numbers and strings cannot carry:
//   -0.0                      negative zero (a bare -0 reads as the integer 0 elsewhere)
//   "NaN" "Infinity" "-Infinity"   the default quiet NaN (7FF8000000000000) and the infinities
//   {"float64_hex":"FFF8000000000000"}   any other NaN: its 64 bits, sign bit first
//   {"utf16le_hex":"610062"}  a string element of an odd number of bytes, byte by byte
// Complex elements are [re, im]; null string elements are null.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "module/host/tn_char.h"
#include "tools/tnmap/value.h"

namespace tnmap {

// Where written bytes go; answers false when they could not all be written.
using ByteSink = std::function<bool(const char* bytes, size_t n)>;
// fwrite to file.
ByteSink FileSink(std::FILE* file);

// Gathers JSON text and hands it to the sink in large pieces. After the sink
// fails once, nothing more is handed to it and Flush answers false.
class JsonWriter {
 public:
  explicit JsonWriter(ByteSink sink) : sink_(std::move(sink)) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void Text(std::string_view text);
  // A string in double quotes, as QuotedText writes it.
  void Quoted(TnStringView text);
  void WriteValue(const ValueView& value);
  // Hands everything gathered to the sink; true when every byte went.
  bool Flush();

 private:
  void Real(double x);
  void StringElement(const char* bytes, size_t n);
  void MaybeFlush();

  ByteSink sink_;
  std::string buffer_;
  TnString scratch_;
  bool failed_ = false;
};

// The text of one value as JSON, as JsonWriter::Value writes it.
std::string ValueJson(const ValueView& value);

struct JsonError {
  int line = 0;
  int column = 0;  // in characters, from 1
  std::string message;
};

// A JSON document of values: an array (a Container) or an object of keyed
// values (a Map), keys in the order written.
struct JsonValues {
  bool is_map = false;
  std::vector<TnString> keys;  // one per value when is_map
  std::vector<Value> values;
};

// Parses text (UTF-8, an optional byte-order mark first). Also takes the
// bare words NaN, Infinity and -Infinity that some writers give. Refuses
// map keys a value file cannot hold (an unpaired surrogate, U+0000) and keys
// given twice. False with the first mistake's line, column and message.
bool ParseJsonValues(std::string_view text, JsonValues* out, JsonError* error);

}  // namespace tnmap
