// A small JSON reader and the JSON form of values, for `tnmap export` and
// `tnmap import`. Strings are held as UTF-16 so that \uXXXX escapes of lone
// surrogates come through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/host/tn_char.h"
#include "tools/tnmap/value.h"

namespace tnmap {

struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  int line = 0;  // where the value begins, for messages
  int column = 0;
  bool boolean = false;
  double number = 0;
  TnString text;
  std::vector<Json> items;                       // Array
  std::vector<std::pair<TnString, Json>> members;  // Object, in the order written
};

struct JsonError {
  int line = 0;
  int column = 0;
  std::string message;
};

// Parses one JSON text (UTF-8). Nullopt at the first error.
std::optional<Json> ParseJson(std::string_view text, JsonError* error);

// A value as JSON: {"type":"real","rows":R,"cols":C,"elements":[...]}, the
// elements in storage order; NaN and infinities as "NaN", "Infinity",
// "-Infinity"; complex elements as [re, im]; null string elements as null.
// Doubles are written so that they read back exactly.
std::string ValueJson(const Value& value);
// Element i of value (counted from 0 in storage order) as ValueJson writes it.
std::string ElementJson(const Value& value, size_t i);
// The reverse; nullopt with a message naming the place when json is not such
// a value.
std::optional<Value> ValueFromJson(const Json& json, JsonError* error);

}  // namespace tnmap
