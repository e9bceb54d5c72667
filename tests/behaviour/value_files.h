// Helpers for the value-file tests: saving and loading through the members,
// and what a Container or Map holds, described element by element.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "tests/support/host.h"

namespace value_files {

// A value as text that differs whenever type, shape or any element's bytes
// differ: reals and complexes as the hex of their bits, strings as their
// UTF-16 code units in hex (or "null" for an empty element).
inline std::string Describe(const ScriptValue& v) {
  std::string out;
  char piece[64];
  std::snprintf(piece, sizeof piece, "%d %dx%d:", v.type, v.matrix.rows, v.matrix.cols);
  out += piece;
  const size_t count = ElementCount(v.matrix);
  if (v.type == VALUE_STRING_MATRIX) {
    const auto* elements = reinterpret_cast<x_buf* const*>(FirstElement(v.matrix, kStringElementSize));
    for (size_t i = 0; i < count; ++i) {
      if (!elements[i]) {
        out += " null";
        continue;
      }
      out += " [";
      const size_t n = x_buf_get_len(elements[i]);
      const auto* bytes = reinterpret_cast<const unsigned char*>(XBufText(elements[i]));
      for (size_t b = 0; b < n; ++b) {
        std::snprintf(piece, sizeof piece, "%02x", bytes[b]);
        out += piece;
      }
      out += "]";
    }
    return out;
  }
  const size_t size = v.type == VALUE_COMPLEX_MATRIX ? kComplexElementSize : kRealElementSize;
  const auto* bytes = FirstElement(v.matrix, size);
  for (size_t i = 0; i < count * size; ++i) {
    if (i % 8 == 0) out += " ";
    std::snprintf(piece, sizeof piece, "%02x", bytes[i]);
    out += piece;
  }
  return out;
}

inline std::string Describe(const test::Value& v) { return Describe(v.record()); }

inline test::Call Member(test::Object& object, int32_t member, std::initializer_list<const test::Value*> values) {
  test::Args args(values);
  return object.Do(member, args);
}

// CN_SAVE / CN_LOAD / MAP_SAVE / MAP_LOAD with the path as a 1x1 string.
inline test::Call WithPath(test::Object& object, int32_t member, const std::filesystem::path& path) {
  test::Value p = test::Value::String(path.string());
  return Member(object, member, {&p});
}

inline int CountOf(test::Object& object, int32_t count_member) {
  test::Args none;
  const int64_t result = object.Get(count_member, none).result;
  const int count = static_cast<int>(test::ResultNumber(result));
  test::Release(result);
  return count;
}

// What a Container holds, slot by slot, through CN_COUNT and CN_ITEM ("empty"
// for an empty slot).
inline std::vector<std::string> ContainerContents(test::Object& c) {
  std::vector<std::string> out;
  const int count = CountOf(c, CN_COUNT);
  for (int i = 1; i <= count; ++i) {
    test::Value index = test::Value::Number(i);
    test::Args args{&index};
    const int64_t item = c.Get(CN_ITEM, args).result;
    out.push_back(item ? Describe(test::ResultValue(item)) : "empty");
    test::Release(item);
  }
  return out;
}

// What a Map holds: key (UTF-8) to value, through MAP_KEYS and MAP_LOOKUP.
inline std::map<std::string, std::string> MapContents(test::Object& m) {
  std::map<std::string, std::string> out;
  if (CountOf(m, MAP_COUNT) == 0) return out;
  test::Args none;
  const int64_t keys = m.Get(MAP_KEYS, none).result;
  if (!keys) return {{"<no keys>", ""}};
  for (const std::string& key : test::StringsOf(test::ResultValue(keys))) {
    const std::string text = key == test::Value::NullString() ? "" : key;
    test::Value k = test::Value::String(text);
    test::Args args{&k};
    const int64_t value = m.Get(MAP_LOOKUP, args).result;
    out[text] = value ? Describe(test::ResultValue(value)) : "none";
    test::Release(value);
  }
  test::Release(keys);
  return out;
}

inline std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Byte strings used by several tests.
inline std::vector<unsigned char> HeaderV3() { return test::Hex("FF 31 23 02 03 00"); }
inline std::vector<unsigned char> EndRecord() { return test::Hex("1A 00"); }
// A real 1x1 record of x (version-2/3 head).
inline std::vector<unsigned char> RealRecord(double x) {
  std::vector<unsigned char> out = test::Hex("04 10 01 00 00 00 01 00 00 00");
  unsigned char bytes[8];
  std::memcpy(bytes, &x, sizeof bytes);
  out.insert(out.end(), bytes, bytes + 8);
  return out;
}

}  // namespace value_files
