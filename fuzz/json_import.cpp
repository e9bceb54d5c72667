// JSON import: the input as a JSON document through tnmap's parser, each
// value written as it is parsed with the module's record writers, as tnmap
// import writes it, to a file in TMPDIR (memory-backed where scripts/fuzz.sh
// runs it). A document the parser takes must give a file that the module
// loads whole into as many values; and each value, written again as JSON by
// tnmap's writer and parsed again, must come back bit for bit.
#include <cstring>
#include <string>
#include <vector>

#include "files/matrix_records.h"
#include "files/record_stream.h"
#include "files/tags.h"
#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/json.h"

namespace {

bool SameBits(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool SameValue(const tnmap::Value& a, const tnmap::Value& b) {
  if (a.kind != b.kind || a.rows != b.rows || a.cols != b.cols || a.Count() != b.Count()) return false;
  for (size_t i = 0; i < a.Count(); ++i)
    if (a.OddLength(i) != b.OddLength(i)) return false;
  return SameBits(a.reals.data(), b.reals.data(), a.reals.size() * sizeof(double)) && a.reals.size() == b.reals.size() &&
         a.complexes.size() == b.complexes.size() &&
         SameBits(a.complexes.data(), b.complexes.data(), a.complexes.size() * sizeof(a.complexes[0])) &&
         a.strings == b.strings;
}

// The values of a document as tnmap import writes them, version 3, and the
// values themselves, for the checks after.
class Writer final : public tnmap::JsonValueSink {
 public:
  explicit Writer(x_file* file) : sink_(file) {}

  void Begin(bool is_map) override {
    is_map_ = is_map;
    RecordHeadPut(sink_, TAG_HEADER, kHeaderBodyLength);
    sink_.U16(kVersionWritten);
  }
  bool Take(const TnString* key, tnmap::Value value) override {
    ScriptValue view{};
    const bool viewed = tnmap::RecordViewOf(value, &view);
    const client::HostValue host = viewed ? client::HostValue() : tnmap::HostCopyOf(value);
    if (!viewed && !host.made()) return false;
    if (key && !NamePut(sink_, key->c_str())) return false;
    if (!MatrixRecordPut(sink_, viewed ? &view : &host.record())) return false;
    values.push_back(std::move(value));
    return true;
  }
  bool Finish() {
    RecordHeadPut(sink_, TAG_END, 0);
    return sink_.Flush();
  }
  bool is_map() const { return is_map_; }

  std::vector<tnmap::Value> values;

 private:
  ByteSink sink_;
  bool is_map_ = false;
};

// Values parsed from the writer's JSON, kept for the comparison.
class Collector final : public tnmap::JsonValueSink {
 public:
  void Begin(bool) override {}
  bool Take(const TnString*, tnmap::Value value) override {
    values.push_back(std::move(value));
    return true;
  }
  std::vector<tnmap::Value> values;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempPath("import.tnv");
  static const std::u16string wide_path(path.begin(), path.end());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::Begin();
  {
    x_file* file = x_file_open(reinterpret_cast<const tn_char*>(wide_path.c_str()), TN_TEXT("wb"), 0);
    fuzz::Check(file != nullptr, "cannot open the value file");
    Writer writer(file);
    tnmap::JsonError error;
    tnmap::JsonOptions options;
    options.round = size > 0 && data[0] == ' ';  // a leading blank: as --force
    const bool parsed = tnmap::ParseJsonValues(text, writer, &error, options);
    const bool written = parsed && writer.Finish();
    x_file_close(file);
    if (written) {
      client::HostValue load_path = fuzz::String(path);
      client::Arguments load{&load_path};
      client::Object object = fuzz::Made(writer.is_map() ? MapCallback : CnCallback);
      fuzz::Check(object.Call(writer.is_map() ? MAP_LOAD : CN_LOAD, load).result == 1, "an imported file does not load");
      fuzz::Check(fuzz::CountOf(object, writer.is_map() ? MAP_COUNT : CN_COUNT) ==
                      static_cast<int64_t>(writer.values.size()),
                  "an imported file loads another number of values");
      // Each value through the writer and the parser again.
      std::string again = "[";
      tnmap::JsonWriter json([&again](const char* bytes, size_t n) {
        again.append(bytes, n);
        return true;
      });
      for (size_t i = 0; i < writer.values.size(); ++i) {
        if (i) json.Text(",");
        json.WriteValue(tnmap::ViewOf(writer.values[i]));
      }
      json.Text("]");
      fuzz::Check(json.Flush(), "the JSON writer failed");
      Collector collector;
      tnmap::JsonError again_error;
      fuzz::Check(tnmap::ParseJsonValues(again, collector, &again_error), "what the JSON writer wrote does not parse");
      fuzz::Check(collector.values.size() == writer.values.size(), "the JSON written again holds another number of values");
      for (size_t i = 0; i < writer.values.size(); ++i)
        fuzz::Check(SameValue(writer.values[i], collector.values[i]), "a value written as JSON and read again differs");
    }
  }
  fuzz::End();
  return 0;
}
