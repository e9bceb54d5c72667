// For the JSON differential (fuzz/json_differential.py): each file named on
// the command line through tnmap's JSON parser, and one line a file on
// standard output saying what it read:
//
//   refused LINE:COLUMN MESSAGE
//   container|map VALUE VALUE ...
//
// each VALUE as KEY/KIND/ROWSxCOLS/ELEMENT,ELEMENT,... with the key (a Map's;
// "-" in a Container) and string elements as the hex of their UTF-16LE bytes
// ("null" for a null element, a trailing "!" for an odd length, the last
// byte left out), real elements as the hex of their 64 bits, sign bit first,
// complex elements as two such joined by ':'.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/tnmap/json.h"
#include "tools/tnmap/input_file.h"

namespace {

std::string Hex(const void* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<const unsigned char*>(bytes)[i];
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string Bits(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, bits);
  return text;
}

class Dump final : public tnmap::JsonValueSink {
 public:
  void Begin(bool is_map) override { line = is_map ? "map" : "container"; }
  bool Take(const TnString* key, tnmap::Value value) override {
    line += ' ';
    line += key ? Hex(key->data(), key->size() * sizeof(tn_char)) : "-";
    line += std::string("/") + tnmap::KindName(value.kind) + "/" + std::to_string(value.rows) + "x" +
            std::to_string(value.cols) + "/";
    for (size_t i = 0; i < value.Count(); ++i) {
      if (i) line += ',';
      switch (value.kind) {
        case tnmap::Kind::Real: line += Bits(value.reals[i]); break;
        case tnmap::Kind::Complex:
          line += Bits(value.complexes[i].real()) + ":" + Bits(value.complexes[i].imag());
          break;
        case tnmap::Kind::String:
          if (!value.strings[i]) {
            line += "null";
            break;
          }
          line += Hex(value.strings[i]->data(), value.strings[i]->size() * sizeof(tn_char) - (value.OddLength(i) ? 1 : 0));
          if (value.OddLength(i)) line += '!';
          break;
      }
    }
    return true;
  }
  std::string line;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string text, reason;
    if (!tnmap::ReadWholeFile(argv[i], &text, &reason)) {
      std::fprintf(stderr, "json_dump: %s: %s\n", argv[i], reason.c_str());
      return 1;
    }
    Dump dump;
    tnmap::JsonError error;
    if (tnmap::ParseJsonValues(text, dump, &error))
      std::printf("%s\n", dump.line.c_str());
    else
      std::printf("refused %d:%d %s\n", error.line, error.column, error.message.c_str());
  }
  return 0;
}
