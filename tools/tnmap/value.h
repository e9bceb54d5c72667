// A value as tnmap holds it between calls: a real, string or complex matrix in
// ordinary C++ storage. Host storage exists only while a call is made
// (host.h), so nothing here needs releasing.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/script_value.h"
#include "host/tn_char.h"

namespace tnmap {

enum class Kind { Real, String, Complex };

struct Value {
  Kind kind = Kind::Real;
  int32_t rows = 0;
  int32_t cols = 0;
  // Elements in storage order (column-major); only the vector of the kind is used.
  std::vector<double> reals;
  std::vector<std::optional<TnString>> strings;  // nullopt: a null (empty) element
  std::vector<std::complex<double>> complexes;
  // Empty, or one flag per string element: true when the element is an odd
  // number of bytes (a version-3 file can hold such). Its last code unit then
  // holds the last byte in its low half, and its high half is no part of it.
  std::vector<bool> odd_length;

  size_t Count() const;
  bool OddLength(size_t i) const { return i < odd_length.size() && odd_length[i]; }
  static Value Number(double x);
  static Value Text(TnString text);
};

// The elements of a value where they lie (in a Value or in host storage),
// for writing them out without a copy.
struct ValueView {
  Kind kind = Kind::Real;
  int32_t rows = 0;
  int32_t cols = 0;
  size_t count = 0;
  const double* reals = nullptr;  // Real: count doubles; Complex: 2 x count, re before im
  // String: element i's UTF-16LE bytes; a null data pointer for a null element.
  std::vector<std::string_view> strings;
};
ValueView ViewOf(const Value& value);
// The elements of a host record (a real, string or complex matrix) where they
// lie; another type gives an empty view.
ValueView ViewOfRecord(const ScriptValue& record);
// A real or complex value with elements, as a record whose element storage
// is the value's own (element 1 one element size past data, as the host lays
// it out), for writers that only read it; false, *record untouched, for
// strings and empty values. The record is valid while value is unchanged and
// is never released.
bool RecordViewOf(const Value& value, ScriptValue* record);

// "real", "string", "complex"
const char* KindName(Kind kind);

// One element as tnmap shows it: 2.5, -Inf, NaN, 3+4i, "text" (quoted), an
// odd-length string element as its bytes <61 00 62>, as show lists it; i is counted
// from 0 in storage order.
std::string ElementText(const Value& value, size_t i);
// A real number as shown: a whole number up to 2^53 in full (1000000),
// another as the shortest text that reads back to the same double (2.5,
// 1e+20), and Inf, -Inf and NaN.
std::string RealText(double x);

// The value after "name = ": one line for a single element or an empty
// matrix, else "name =" and a column-aligned grid, each line ending in '\n';
// a matrix of more than 1000 elements by its corners (three rows and
// columns at each end) and a line saying that disp(name) shows all of it.
std::string ShownValue(const std::string& name, const Value& value);
// The same, the line under the corners saying that how_whole shows all of
// it; an empty how_whole: the whole matrix, however large.
std::string ShownValue(const std::string& name, const Value& value, const std::string& how_whole);
// The value alone, as disp shows it.
std::string DisplayedValue(const Value& value);
// "real 2x3: 1 2 3 4 5 6", shortened after limit elements with " …".
std::string ValueSummary(const Value& value, size_t total_count, size_t limit);

}  // namespace tnmap
