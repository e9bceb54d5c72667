/*
 * Makes tnmap's values, gives views of them and of host records, and turns values into text. A
 * Value owns its elements, column by column, in the vector that its kind selects; a view or record
 * made from it only points into that memory, so it must not outlive the value or a change to its
 * elements. ElementText writes a single element, and the one-line forms, the grids and the summary
 * are built from it. A value of at most one element goes on one line, others into a grid, which
 * ShownValue may cut to its corners.
 */
#include "tools/tnmap/value.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>

#include "host/tn_xlib.h"
#include "tools/tnmap/text.h"

namespace tnmap {

// This is the size of the vector in use, not rows * cols. Whoever fills a Value must keep the two
// in step, since the grids compute places from rows and cols.
size_t Value::Count() const {
  switch (kind) {
    case Kind::Real: return reals.size();
    case Kind::String: return strings.size();
    case Kind::Complex: return complexes.size();
  }
  return 0;
}

Value Value::Number(double x) {
  Value v;
  v.kind = Kind::Real;
  v.rows = v.cols = 1;
  v.reals = {x};
  return v;
}

Value Value::Text(TnString text) {
  Value v;
  v.kind = Kind::String;
  v.rows = v.cols = 1;
  v.strings.emplace_back(std::move(text));
  return v;
}

ValueView ViewOf(const Value& value) {
  ValueView view;
  view.kind = value.kind;
  view.rows = value.rows;
  view.cols = value.cols;
  view.count = value.Count();
  if (value.kind == Kind::Real) view.reals = value.reals.data();
  // count stays the number of complex elements; through reals each is read as two doubles, the
  // real part first.
  if (value.kind == Kind::Complex) view.reals = reinterpret_cast<const double*>(value.complexes.data());
  if (value.kind == Kind::String) {
    view.strings.reserve(view.count);
    for (size_t i = 0; i < view.count; ++i) {
      const std::optional<TnString>& text = value.strings[i];
      if (!text) {
        view.strings.emplace_back();
        continue;
      }
      // The length is in bytes: two units of two bytes with OddLength set give 3, the last byte
      // being left out.
      const size_t n = text->size() * sizeof(tn_char) - (value.OddLength(i) ? 1 : 0);
      view.strings.emplace_back(reinterpret_cast<const char*>(text->data()), n);
    }
  }
  return view;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Real: return "real";
    case Kind::String: return "string";
    case Kind::Complex: return "complex";
  }
  return "?";
}

std::string RealText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Inf" : "Inf";
  char buffer[32];
  // A whole number up to 2^53 (where every integer is a double) in full:
  // 1000000, not 1e+06; -0 keeps its sign.
  constexpr double kWholeUpTo = 9007199254740992.0;
  // NaN and the infinities have returned above and the bound lies well inside int64_t, so the cast
  // is exact. -0 fails the test because the integer 0 would lose its sign.
  if (std::fabs(x) <= kWholeUpTo && std::trunc(x) == x && !(x == 0 && std::signbit(x))) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(x));
    return std::string(buffer, end);
  }
  // Without a precision, to_chars writes the shortest text that reads back as the same double:
  // 0.1, 1e+20.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

std::string ElementText(const Value& value, size_t i) {
  switch (value.kind) {
    case Kind::Real: return RealText(value.reals[i]);
    case Kind::String:
      // An odd number of bytes does not divide into UTF-16 units, so the string is shown in hex,
      // as <61 62 63>. The dereference relies on OddLength being true only for a string that is
      // present.
      if (value.OddLength(i)) {
        const TnString& text = *value.strings[i];
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::string out = "<";
        char hex[4];
        for (size_t b = 0; b + 1 < text.size() * sizeof(tn_char); ++b) {
          std::snprintf(hex, sizeof hex, b == 0 ? "%02X" : " %02X", bytes[b]);
          out += hex;
        }
        return out + ">";
      }
      // A missing string shows the same as an empty one, as "".
      return QuotedText(value.strings[i] ? TnStringView(*value.strings[i]) : TnStringView());
    case Kind::Complex: {
      const double re = value.complexes[i].real();
      const double im = value.complexes[i].imag();
      // signbit, unlike < 0, also catches -0, so 3 with an imaginary part of -0 gives 3-0i. A
      // NaN's sign is ignored: 1+NaNi. fabs keeps the sign from being written twice.
      const bool minus = std::signbit(im) && !std::isnan(im);
      return RealText(re) + (minus ? "-" : "+") + RealText(std::fabs(im)) + "i";
    }
  }
  return "?";
}

namespace {

std::string EmptyText(const Value& value) {
  if (value.rows == 0 && value.cols == 0) return "[]";
  return "[](" + std::to_string(value.rows) + "x" + std::to_string(value.cols) + ")";
}

// Rows of the matrix, two spaces in, columns aligned: numbers to the right,
// strings to the left.
std::string Grid(const Value& value) {
  const size_t rows = static_cast<size_t>(value.rows);
  const size_t cols = static_cast<size_t>(value.cols);
  std::vector<std::string> cells(value.Count());
  std::vector<size_t> widths(cols, 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    cells[i] = ElementText(value, i);
    // Elements lie column by column, so i / rows is the column: in a 2x3 matrix element 4 is in
    // column 2, row 0. Callers come here only with more than one element.
    widths[i / rows] = std::max(widths[i / rows], DisplayWidth(cells[i]));
  }
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    std::string line;
    for (size_t c = 0; c < cols; ++c) {
      const std::string& cell = cells[c * rows + r];
      const std::string pad(widths[c] - DisplayWidth(cell), ' ');
      line += "  ";
      line += value.kind == Kind::String ? cell + pad : pad + cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// A value of more elements is shown by its corners: kEdge rows and columns
// at each end (as numpy's print does past its threshold).
constexpr size_t kShownWhole = 1000;
constexpr size_t kEdge = 3;

// The rows or columns shown of n: all, or kEdge at each end with a gap
// (kGap) between.
constexpr size_t kGap = static_cast<size_t>(-1);
std::vector<size_t> ShownIndexes(size_t n) {
  std::vector<size_t> shown;
  // From 7 on the two ends cannot overlap: 7 gives 0 1 2, the gap, 4 5 6.
  if (n <= 2 * kEdge) {
    for (size_t i = 0; i < n; ++i) shown.push_back(i);
    return shown;
  }
  for (size_t i = 0; i < kEdge; ++i) shown.push_back(i);
  shown.push_back(kGap);
  for (size_t i = n - kEdge; i < n; ++i) shown.push_back(i);
  return shown;
}

// The corners of a large matrix, columns aligned as Grid aligns them, "…"
// where rows and columns are left out, and a last line that says so.
// how: what shows all of it.
std::string CutGrid(const Value& value, const std::string& how) {
  const size_t rows = static_cast<size_t>(value.rows);
  const std::vector<size_t> shown_rows = ShownIndexes(rows);
  const std::vector<size_t> shown_cols = ShownIndexes(static_cast<size_t>(value.cols));
  // At most 7 by 7 cells, however large the matrix, so only the corners are turned into text.
  std::vector<std::vector<std::string>> cells(shown_rows.size(), std::vector<std::string>(shown_cols.size()));
  std::vector<size_t> widths(shown_cols.size(), 0);
  for (size_t r = 0; r < shown_rows.size(); ++r) {
    for (size_t c = 0; c < shown_cols.size(); ++c) {
      std::string& cell = cells[r][c];
      // kGap is no element's place, so both indexes are tested before one is computed from them. A
      // gap row's other cells stay empty and widen no column.
      if (shown_cols[c] == kGap) cell = "…";
      else if (shown_rows[r] != kGap) cell = ElementText(value, shown_cols[c] * rows + shown_rows[r]);
      widths[c] = std::max(widths[c], DisplayWidth(cell));
    }
  }
  std::string out;
  for (size_t r = 0; r < shown_rows.size(); ++r) {
    if (shown_rows[r] == kGap) {
      out += "  …\n";
      continue;
    }
    std::string line;
    for (size_t c = 0; c < shown_cols.size(); ++c) {
      const std::string& cell = cells[r][c];
      const std::string pad(widths[c] - DisplayWidth(cell), ' ');
      line += "  ";
      line += value.kind == Kind::String ? cell + pad : pad + cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out + "  (a " + std::to_string(value.rows) + "x" + std::to_string(value.cols) + " " + KindName(value.kind) +
         " matrix, shown by its corners; " + how + " shows all of it)\n";
}

// True for an empty value too, which keeps matrices without rows or columns out of the grids.
bool Inline(const Value& value) { return value.Count() <= 1; }

std::string InlineText(const Value& value) {
  return value.Count() == 1 ? ElementText(value, 0) : EmptyText(value);
}

}  // namespace

std::string ShownValue(const std::string& name, const Value& value) {
  return ShownValue(name, value, "disp(" + name + ")");
}

std::string ShownValue(const std::string& name, const Value& value, const std::string& how_whole) {
  if (Inline(value)) return name + " = " + InlineText(value) + "\n";
  // An empty how_whole turns cutting off. 1000 elements are still shown whole; 1001 are cut.
  if (value.Count() > kShownWhole && !how_whole.empty()) return name + " =\n" + CutGrid(value, how_whole);
  return name + " =\n" + Grid(value);
}

std::string DisplayedValue(const Value& value) {
  if (Inline(value)) return InlineText(value) + "\n";
  return Grid(value);
}

// total_count is given apart from value, which may hold fewer elements than that. The loop stops
// at Count or limit, whichever is smaller, but total_count alone decides on the "…": a real 10x10
// with a total of 100 and a limit of 3 ends like "real 10x10: 1 2 3 …".
std::string ValueSummary(const Value& value, size_t total_count, size_t limit) {
  std::string out = std::string(KindName(value.kind)) + " " + std::to_string(value.rows) + "x" +
                    std::to_string(value.cols);
  if (total_count == 0) return out;
  out += ":";
  for (size_t i = 0; i < value.Count() && i < limit; ++i) out += " " + ElementText(value, i);
  if (total_count > limit) out += " …";
  return out;
}

// The elements of a host record where they lie.
ValueView ViewOfRecord(const ScriptValue& record) {
  ValueView view;
  view.rows = record.matrix.rows;
  view.cols = record.matrix.cols;
  view.count = ElementCount(record.matrix);
  switch (record.type) {
    case VALUE_REAL_MATRIX:
      view.kind = Kind::Real;
      view.reals = reinterpret_cast<const double*>(FirstElement(record.matrix, kRealElementSize));
      break;
    case VALUE_COMPLEX_MATRIX:
      view.kind = Kind::Complex;
      view.reals = reinterpret_cast<const double*>(FirstElement(record.matrix, kComplexElementSize));
      break;
    case VALUE_STRING_MATRIX: {
      view.kind = Kind::String;
      auto* const* slots = reinterpret_cast<x_buf* const*>(FirstElement(record.matrix, kStringElementSize));
      view.strings.reserve(view.count);
      for (size_t i = 0; i < view.count; ++i) {
        // An empty slot still gets an entry, so that positions in the view match those in the
        // matrix.
        if (!slots[i]) view.strings.emplace_back();
        else view.strings.emplace_back(reinterpret_cast<const char*>(XBufText(slots[i])), x_buf_get_len(slots[i]));
      }
      break;
    }
    default:
      // A record of another type becomes an empty 0x0 view, whatever shape it states.
      view.rows = view.cols = 0;
      view.count = 0;
      break;
  }
  return view;
}

bool RecordViewOf(const Value& value, ScriptValue* record) {
  const void* elements = nullptr;
  size_t element_size = 0;
  if (value.kind == Kind::Real && !value.reals.empty()) {
    elements = value.reals.data();
    element_size = kRealElementSize;
    record->type = VALUE_REAL_MATRIX;
  } else if (value.kind == Kind::Complex && !value.complexes.empty()) {
    elements = value.complexes.data();
    element_size = kComplexElementSize;
    record->type = VALUE_COMPLEX_MATRIX;
  } else {
    // Strings and empty values end here, with *record not touched.
    return false;
  }
  // data points one element before the first, so that element 1 lies at data + element_size: with
  // 8-byte elements at 0x1008, data is 0x1000. The subtraction is done on an integer because
  // pointer arithmetic to before an array is undefined.
  record->matrix.data = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(elements) - element_size);
  record->matrix.rows = value.rows;
  record->matrix.cols = value.cols;
  record->matrix.count = static_cast<int32_t>(value.Count());
  return true;
}

}  // namespace tnmap
