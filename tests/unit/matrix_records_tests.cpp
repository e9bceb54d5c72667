// Matrix records on their own: the bytes of each kind, string elements of
// each version, and readers and writers under cut files, refused memory,
// failed writes, values too large to state and hostile counts.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files/matrix_records.h"
#include "files/record_stream.h"
#include "host/tn_sl.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"
#include "tests/unit/stream_files.h"

namespace {

using stream_files::Bytes;
using stream_files::Free;
using test::Hex;
using test::Value;

class MatrixRecords : public stream_files::StreamTest {
 protected:
  // Reads the record in bytes (head included) with the reader for its tag,
  // from a source that knows its size (sized) or not.
  void* ReadRecord(const Bytes& bytes, int32_t version = 3, bool sized = true) {
    FileOwner file(Reading(bytes));
    ByteSource source(file.get(), sized ? bytes.size() : kSizeUnknown);
    uint16_t tag = 0;
    uint32_t length = 0;
    if (!RecordHeadRead(source, &tag, &length)) return nullptr;
    MatrixRead report;
    void* result = MatrixBodyRead(source, tag, version, &report, nullptr);
    if (result) {
      EXPECT_TRUE(AtEnd(file.get())) << "the reader stops after its last field";
    }
    return result;
  }
  // A body (no head) read by the reader of tag.
  void* ReadBody(uint16_t tag, const Bytes& body, int32_t version = 3) {
    Bytes bytes = {static_cast<unsigned char>(tag), 0};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return ReadRecord(bytes, version);
  }
};

// Value and its record, for writing and reading back.
struct RecordCase {
  const char* what;
  Value value;
  Bytes bytes;
};

std::vector<RecordCase> RecordCases() {
  std::vector<RecordCase> cases;
  cases.push_back({"2x3 real", Value::Real(2, 3, {1, 2, 3, 4, 5, 6}),
                   Hex("04 38 02 00 00 00 03 00 00 00"
                       " 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 00 00 00 00 00 00 08 40"
                       " 00 00 00 00 00 00 10 40 00 00 00 00 00 00 14 40 00 00 00 00 00 00 18 40")});
  cases.push_back({"1x1 complex", Value::Complex(1, 1, {{1, -2}}),
                   Hex("06 18 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0")});
  cases.push_back({"1x2 string", Value::Strings(1, 2, {"ab", Value::NullString()}),
                   Hex("05 14 01 00 00 00 02 00 00 00 04 00 00 00 61 00 62 00 00 00 00 00")});
  cases.push_back({"0x3 real", Value::Real(0, 3, {}), Hex("04 08 00 00 00 00 03 00 00 00")});
  cases.push_back({"3x0 string", Value::Strings(3, 0, {}), Hex("05 08 03 00 00 00 00 00 00 00")});
  cases.push_back({"0x0 complex", Value::Complex(0, 0, {}), Hex("06 08 00 00 00 00 00 00 00 00")});
  return cases;
}

TEST_F(MatrixRecords, RecordsOfEachKindAreWrittenAndReadBack) {
  for (const RecordCase& k : RecordCases()) {
    int rc = 0;
    const Bytes bytes = WrittenBy([&](StreamWriter& w) { return w.Value(&k.value.record()); }, &rc);
    EXPECT_EQ(rc, 1) << k.what;
    EXPECT_EQ(bytes, k.bytes) << k.what;

    void* read = ReadRecord(bytes);
    ASSERT_NE(read, nullptr) << k.what;
    const ScriptValue& v = *RecordFromResult(read);
    EXPECT_EQ(v.type, k.value.record().type) << k.what;
    EXPECT_EQ(v.matrix.rows, k.value.record().matrix.rows) << k.what;
    EXPECT_EQ(v.matrix.cols, k.value.record().matrix.cols) << k.what;
    switch (v.type) {
      case VALUE_STRING_MATRIX: EXPECT_EQ(test::StringsOf(v), test::StringsOf(k.value.record())) << k.what; break;
      case VALUE_REAL_MATRIX: EXPECT_EQ(test::Reals(v), test::Reals(k.value.record())) << k.what; break;
      default: EXPECT_EQ(test::Complexes(v), test::Complexes(k.value.record())) << k.what; break;
    }
    Free(read);
  }
}

TEST_F(MatrixRecords, LengthsFromTheFirstLongForm) {
  Value last_short = Value::Real(1, 30, std::vector<double>(30, 0));
  const Bytes short_bytes = WrittenBy([&](StreamWriter& w) { return w.Value(&last_short.record()); });
  ASSERT_EQ(short_bytes.size(), 2u + 8 + 30 * 8);
  EXPECT_EQ(Bytes(short_bytes.begin(), short_bytes.begin() + 6), Hex("04 F8 01 00 00 00"));

  Value reals = Value::Real(1, 31, std::vector<double>(31, 0));
  const Bytes bytes = WrittenBy([&](StreamWriter& w) { return w.Value(&reals.record()); });
  ASSERT_EQ(bytes.size(), 4u + 8 + 31 * 8);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Hex("04 FF 00 01"));

  Value text = Value::Strings(1, 1, {std::string(70000, 'x')});  // 140000 bytes of UTF-16
  const Bytes long_bytes = WrittenBy([&](StreamWriter& w) { return w.Value(&text.record()); });
  EXPECT_EQ(Bytes(long_bytes.begin(), long_bytes.begin() + 8), Hex("05 FF FF FF EC 22 02 00"));  // 140012
  void* read = ReadRecord(long_bytes);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(test::StringsOf(*RecordFromResult(read)), test::StringsOf(text.record()));
  Free(read);
}

// A string with an empty text is written like an empty element.
TEST_F(MatrixRecords, AnEmptyTextIsWrittenAsAnEmptyElement) {
  Value empty = Value::Strings(1, 1, {""});
  ASSERT_FALSE(test::IsNullElement(empty.record(), 1));
  EXPECT_EQ(WrittenBy([&](StreamWriter& w) { return w.Value(&empty.record()); }),
            Hex("05 0C 01 00 00 00 01 00 00 00 00 00 00 00"));
}

TEST_F(MatrixRecords, StringElementsOfEachVersion) {
  struct Case {
    int32_t version;
    const char* elements;  // the bytes after rows 1, cols 1
    const char* utf16;     // hex of the element's text; null: an empty (null) element
  };
  const std::vector<Case> cases = {
      {3, "03 00 00 00 61 00 62", "610062"},  // handed on as it is, odd length and all
      {3, "04 00 00 00 3D D8 00 DE", "3dd800de"},
      {2, "04 00 00 00 61 62 00 63", "61006200"},
      {2, "02 00 00 00 E4 80", "e400ac20"},
      {1, "02 00 00 00 E4 80", "e400ac20"},
      {1, "01 00 00 00 00", ""},  // the text ends at once: an empty text
      {1, "00 00 00 00", nullptr},
      {2, "00 00 00 00", nullptr},
      {3, "00 00 00 00", nullptr},
  };
  for (const Case& k : cases) {
    void* read = ReadBody(5, stream_files::Concat({Hex("01 00 00 00 01 00 00 00"), Hex(k.elements)}), k.version);
    ASSERT_NE(read, nullptr) << k.elements;
    const ScriptValue& v = *RecordFromResult(read);
    const auto* element = *reinterpret_cast<x_buf* const*>(FirstElement(v.matrix, kStringElementSize));
    if (!k.utf16) {
      EXPECT_EQ(element, nullptr) << k.elements;
    } else {
      ASSERT_NE(element, nullptr) << k.elements;
      std::string hex;
      const auto* bytes = reinterpret_cast<const unsigned char*>(XBufText(element));
      for (size_t i = 0; i < x_buf_get_len(element); ++i) {
        char piece[3];
        std::snprintf(piece, sizeof piece, "%02x", bytes[i]);
        hex += piece;
      }
      EXPECT_EQ(hex, k.utf16) << k.elements;
    }
    Free(read);
  }
}

// Every cut, every refused allocation and every failed read fails the
// reader, which then leaves nothing allocated.
TEST_F(MatrixRecords, ReadersFailWholeAndLeaveNothing) {
  const std::vector<std::pair<int32_t, Bytes>> records = {
      {3, Hex("04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F")},
      {3, Hex("06 18 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0")},
      {3, Hex("05 1A 01 00 00 00 03 00 00 00 04 00 00 00 61 00 62 00 00 00 00 00 02 00 00 00 63 00")},
      {2, Hex("05 14 02 00 00 00 01 00 00 00 02 00 00 00 61 E4 02 00 00 00 63 80")},
  };
  for (const auto& [version, bytes] : records) {
    void* whole = ReadRecord(bytes, version);
    ASSERT_NE(whole, nullptr);
    const std::vector<std::string> expected_strings =
        RecordFromResult(whole)->type == VALUE_STRING_MATRIX ? test::StringsOf(*RecordFromResult(whole))
                                                              : std::vector<std::string>{};
    Free(whole);

    for (size_t cut = 2; cut < bytes.size(); ++cut) {
      for (const bool sized : {true, false}) {
        EXPECT_EQ(ReadRecord(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)), version, sized), nullptr)
            << "cut at " << cut << (sized ? ", size known" : "");
        EXPECT_EQ(refhost_live_total(), 0) << "cut at " << cut;
      }
    }
    for (auto inject : {refhost_fail_allocation, refhost_fail_read}) {
      bool read = false;
      for (int64_t k = 1; k < 30 && !read; ++k) {
        FileOwner file(Reading(bytes));
        ByteSource source(file.get());
        uint16_t tag = 0;
        uint32_t length = 0;
        ASSERT_EQ(RecordHeadRead(source, &tag, &length), 1);
        inject(k);
        MatrixRead report;
        void* result = MatrixBodyRead(source, tag, version, &report, nullptr);
        refhost_reset_counters();
        read = result != nullptr;
        // A string the host could not make fails the read; it never comes back empty.
        if (read && tag == 5) {
          EXPECT_EQ(test::StringsOf(*RecordFromResult(result)), expected_strings);
        }
        Free(result);
        EXPECT_EQ(refhost_live_total(), 1) << "step " << k << ": only the file is open";
      }
      EXPECT_TRUE(read);
    }
  }
}

// A real or complex claim that the source cannot hold fails before the host
// is asked for anything; one it holds exactly is read. Where the size is not
// known, the claim reaches the host, which gives storage that the short read
// then releases.
TEST_F(MatrixRecords, AClaimBeyondTheSourceFailsBeforeStorageIsAsked) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool read;  // whether the record is whole
  };
  const Case cases[] = {
      {"real 1 x 0x100000, one element held", Hex("04 00 01 00 00 00 00 00 10 00 00 00 00 00 00 00 F0 3F"), false},
      {"real 2 x 1, one element held", Hex("04 00 02 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F"), false},
      {"real 1 x 1, held", Hex("04 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F"), true},
      {"complex 0x1000 x 0x1000, one element held",
       Hex("06 00 00 10 00 00 00 10 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0"), false},
      {"complex 1 x 1, held", Hex("06 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0"),
       true},
  };
  for (const Case& c : cases) {
    refhost_reset_counters();
    { FileOwner opened(Reading(c.bytes)); }
    const int64_t opening = refhost_allocation_count();  // what opening the file costs

    refhost_reset_counters();
    void* result = ReadRecord(c.bytes);
    EXPECT_EQ(result != nullptr, c.read) << c.what;
    EXPECT_EQ(refhost_allocation_count() - opening, c.read ? 2 : 0) << c.what << ": a record and its storage, if read";
    Free(result);

    refhost_reset_counters();
    result = ReadRecord(c.bytes, 3, false);
    EXPECT_EQ(result != nullptr, c.read) << c.what << ", size unknown";
    EXPECT_EQ(refhost_allocation_count() - opening, 2) << c.what << ", size unknown: a record and its storage";
    Free(result);
    EXPECT_EQ(refhost_live_total(), 0) << c.what;
  }
}

// Records gathered in one sink, as a save gathers them, across many of its
// buffer's ends: the same bytes as each record written on its own.
TEST_F(MatrixRecords, RecordsGatheredTogetherAreTheRecordsWrittenAlone) {
  std::vector<Value> values;
  for (int i = 0; i < 300; ++i) {
    values.push_back(Value::Real(1, 1 + i % 30, std::vector<double>(1 + i % 30, i)));
    if (i % 7 == 0) values.push_back(Value::Complex(1, 1, {{1.0 * i, -1.0}}));
    if (i % 11 == 0) values.push_back(Value::Strings(1, 1, {"s"}));
  }
  Bytes alone;
  for (const Value& value : values) {
    const Bytes bytes = WrittenBy([&](StreamWriter& w) { return w.Value(&value.record()); });
    alone.insert(alone.end(), bytes.begin(), bytes.end());
  }
  const Bytes together = Written([&](x_file* f) {
    ByteSink sink(f);
    for (const Value& value : values)
      if (!MatrixRecordPut(sink, &value.record())) return 0;
    return sink.Flush() ? 1 : 0;
  });
  EXPECT_GT(together.size(), 20 * ByteSink::kCapacity);
  EXPECT_EQ(together, alone);
}

TEST_F(MatrixRecords, WritersStopAtTheFirstFailedWrite) {
  std::vector<Value> values;
  values.push_back(Value::Real(2, 2, {1, 2, 3, 4}));
  values.push_back(Value::Real(1, 500, std::vector<double>(500, 1)));  // larger than one gathered write
  values.push_back(Value::Complex(1, 100, std::vector<std::pair<double, double>>(100, {1, 2})));
  values.push_back(Value::Strings(1, 4, {"a", std::string(2000, 'b'), Value::NullString(), "c"}));
  for (const Value& value : values) {
    refhost_reset_counters();
    WrittenBy([&](StreamWriter& w) { return w.Value(&value.record()); });
    const int64_t writes = refhost_write_count();
    for (int64_t k = 1; k <= writes; ++k) {
      refhost_reset_counters();
      refhost_fail_write(k);
      int rc = 1;
      WrittenBy([&](StreamWriter& w) { return w.Value(&value.record()); }, &rc);
      EXPECT_EQ(rc, 0) << value.record().type << " write " << k;
      EXPECT_EQ(refhost_write_count(), k) << value.record().type << " write " << k;
    }
  }
}

// Bodies of 2^32 bytes or more cannot be stated: refused, nothing written.
// The host's storage is never touched (it is allocated lazily).
TEST_F(MatrixRecords, ValuesThatWouldNeed4GiBAreRefusedBeforeAnyWrite) {
  ScriptValue reals{};
  reals.type = VALUE_REAL_MATRIX;
  ASSERT_NE(ek_alloc_matrix(&reals.matrix, 1, 1 << 29), 0);  // 8 + 2^32 bytes
  ScriptValue complexes{};
  complexes.type = VALUE_COMPLEX_MATRIX;
  ASSERT_NE(ek_alloc_complex_matrix(&complexes.matrix, 1 << 14, 1 << 14), 0);  // 8 + 2^32

  // 65536 elements sharing one text of 65532 bytes: 8 + 65536 * 65536.
  ScriptValue strings{};
  strings.type = VALUE_STRING_MATRIX;
  ASSERT_NE(ek_alloc_string_matrix(&strings.matrix, 1, 65536), 0);
  const TnString text(65532 / 2, 'x');
  x_buf* shared = x_buf_str(text.c_str());
  auto** elements = reinterpret_cast<x_buf**>(FirstElement(strings.matrix, kStringElementSize));
  for (int i = 0; i < 65536; ++i) elements[i] = shared;

  for (const ScriptValue* value : {&reals, &complexes, &strings}) {
    refhost_reset_counters();
    int rc = 1;
    EXPECT_EQ(WrittenBy([&](StreamWriter& w) { return w.Value(value); }, &rc), Bytes{}) << value->type;
    EXPECT_EQ(rc, 0) << value->type;
    EXPECT_EQ(refhost_write_count(), 0) << value->type;
  }

  for (int i = 1; i < 65536; ++i) elements[i] = nullptr;
  ek_free_string_matrix(&strings.matrix);
  ek_free_complex_matrix(&complexes.matrix);
  ek_free_matrix(&reals.matrix);
}

// A few bytes claiming 2^31 - 1 elements, or shapes the host refuses.
TEST_F(MatrixRecords, HostileShapesFailSmall) {
  for (uint16_t tag : {4, 5, 6}) {
    for (const char* shape : {"01 00 00 00 FF FF FF 7F", "FF FF FF 7F 01 00 00 00", "FF FF FF FF 01 00 00 00",
                              "00 00 01 00 00 00 01 00"}) {
      const Bytes body = stream_files::Concat({Hex(shape), Hex("00 00 00 00 00 00 00 00")});
      EXPECT_EQ(ReadBody(tag, body), nullptr) << tag << ": " << shape;
      EXPECT_EQ(refhost_live_total(), 0) << tag << ": " << shape;
    }
  }
}

}  // namespace
