// Map files through MAP_SAVE and MAP_LOAD: the bytes written, keys and the
// values under them, merging, the argument tests, traces, and failures at
// every write, read and allocation.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/record_stream.h"
#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/behaviour/value_files.h"
#include "tests/support/host.h"

namespace {

using test::Args;
using test::Call;
using test::Hex;
using test::kUntouched;
using test::Module;
using test::Object;
using test::Value;
using value_files::Concat;
using value_files::ContainerContents;
using value_files::Describe;
using value_files::EndRecord;
using value_files::HeaderV3;
using value_files::MapContents;
using value_files::Member;
using value_files::RealRecord;
using value_files::WithPath;
using Bytes = std::vector<unsigned char>;
using Entries = std::map<std::string, std::string>;

// Map files are tested by round trips and by bytes built by hand. A test fills a Map through Set,
// saves it to a temporary path, loads the file into a second Map and compares contents as text,
// since Describe and MapContents turn matrices into comparable strings. LoadBytes covers files
// that a save would not write. The reference host counts files, writes and live objects, so its
// counters are reset just before the call being measured.
class MapFileTest : public test::HostTest {
 protected:
  static std::unique_ptr<Object> Make() { return std::make_unique<Object>(Module().map); }
  // Returns void because ASSERT_EQ needs it. A failed assertion leaves this helper but not the
  // calling test, which goes on without the entry.
  static void Set(Object& m, const std::string& key, const Value& value) {
    Value k = Value::String(key);
    ASSERT_EQ(Member(m, MAP_SET, {&k, &value}).result, 1) << key;
  }
  // Each call overwrites the same in.tnv. A load merges into what m already holds, so callers that
  // expect just the file's entries pass a new Map.
  Call LoadBytes(Object& m, const Bytes& bytes) {
    test::WriteFileBytes(TempPath("in.tnv"), bytes);
    return WithPath(m, MAP_LOAD, TempPath("in.tnv"));
  }
};

TEST_F(MapFileTest, SavesANameRecordAndAValueRecordPerEntry) {
  auto empty = Make();
  ASSERT_EQ(WithPath(*empty, MAP_SAVE, TempPath("empty.tnv")).result, 1);
  // An empty Map still gives a complete file: the 6-byte header with version 3, then the 2-byte
  // end record 1A 00.
  EXPECT_EQ(test::ReadFileBytes(TempPath("empty.tnv")), Hex("FF 31 23 02 03 00 1A 00"));

  auto m = Make();
  Value a = Value::Number(2.5);
  Set(*m, "a", a);
  const Call saved = WithPath(*m, MAP_SAVE, TempPath("a.tnv"));
  EXPECT_EQ(saved.result, 1);
  EXPECT_EQ(saved.error_code, kUntouched);
  // After the header, 72 02 01 61 is the name record: tag 72, 2 bytes of content, string length 1,
  // "a". The value record has tag 04 and 16 (hex 10) bytes of content: two 32-bit dimensions of 1
  // and the little-endian double 2.5. With the end record that makes 6 + 4 + 18 + 2 = 30 bytes.
  const Bytes a_file =
      Hex("FF 31 23 02 03 00 72 02 01 61 04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 04 40 1A 00");
  EXPECT_EQ(test::ReadFileBytes(TempPath("a.tnv")), a_file);
  EXPECT_EQ(a_file.size(), 30u);

  auto back = Make();
  // Loading a file without entries succeeds and leaves the Map empty. The same Map then takes the
  // second file.
  EXPECT_EQ(WithPath(*back, MAP_LOAD, TempPath("empty.tnv")).result, 1);
  EXPECT_EQ(MapContents(*back), Entries{});
  EXPECT_EQ(WithPath(*back, MAP_LOAD, TempPath("a.tnv")).result, 1);
  EXPECT_EQ(MapContents(*back), (Entries{{"a", Describe(a)}}));
  EXPECT_EQ(refhost_files_opened(), refhost_files_closed());
}

// Keys of every prefix size and beyond the BMP, values of every kind.
TEST_F(MapFileTest, EntriesComeBackKeyByKeyAndElementByElement) {
  Value reals = Value::Real(2, 2, {1, -0.0, 1e300, 4});
  Value no_reals = Value::Real(0, 0, {});
  Value strings = Value::Strings(1, 3, {Value::NullString(), "\xF0\x9F\x98\x80", "z"});
  Value complexes = Value::Complex(2, 1, {{1, 2}, {3, 4}});
  Value no_complexes = Value::Complex(1, 0, {});
  // The lengths 254 and 255, and 65533 and 65534, are neighbours on either side of a change in the
  // size of the length prefix. The empty key is an ordinary key here and must keep its own value.
  const std::vector<std::pair<std::string, const Value*>> entries = {
      {"a", &reals},
      {"", &strings},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", &complexes},
      {std::string(254, 'k'), &no_reals},
      {std::string(255, 'l'), &reals},
      {std::string(65533, 'm'), &strings},
      {std::string(65534, 'n'), &no_complexes},
      {std::string(70000, 'o'), &reals},
  };
  auto m = Make();
  // A std::map sorts by key, so this comparison says nothing about the order of entries in the
  // file. The Container check at the end of the test does.
  Entries expected;
  for (const auto& [key, value] : entries) {
    Set(*m, key, *value);
    expected[key] = Describe(*value);
  }
  ASSERT_EQ(WithPath(*m, MAP_SAVE, TempPath("all.tnv")).result, 1);
  auto back = Make();
  ASSERT_EQ(WithPath(*back, MAP_LOAD, TempPath("all.tnv")).result, 1);
  EXPECT_EQ(MapContents(*back), expected);

  // The same file in a Container: the values in file order, the names skipped.
  auto c = std::make_unique<Object>(Module().container);
  ASSERT_EQ(WithPath(*c, CN_LOAD, TempPath("all.tnv")).result, 1);
  std::vector<std::string> in_order;
  // Taken from the vector and not from the sorted map, because the save has to write entries in
  // the order they were set.
  for (const auto& entry : entries) in_order.push_back(Describe(*entry.second));
  EXPECT_EQ(ContainerContents(*c), in_order);
}

// Keys of every short length, ASCII and not, so that names lie across every
// point where the reader takes in more of the file: each entry comes back
// under its key, and the Map is saved again byte for byte.
TEST_F(MapFileTest, ManyKeysComeBackWhereverTheirNamesLieInTheFile) {
  auto m = Make();
  Entries expected;
  // The digits in front keep the keys distinct, while i % 70 varies the number of k's from 0 to
  // 69. For example, i = 75 gives "75", five k's and a two-byte character, with the key itself as
  // its string value because 75 divides by 3.
  for (int i = 0; i < 1500; ++i) {
    std::string key = std::to_string(i) + std::string(static_cast<size_t>(i % 70), 'k');
    if (i % 5 == 0) key += "\xC3\xA4";  // not ASCII: the host's conversion
    const Value value = i % 3 == 0 ? Value::String(key) : Value::Number(i + 0.5);
    Set(*m, key, value);
    expected[key] = Describe(value);
  }
  ASSERT_EQ(WithPath(*m, MAP_SAVE, TempPath("many.tnv")).result, 1);
  auto back = Make();
  ASSERT_EQ(WithPath(*back, MAP_LOAD, TempPath("many.tnv")).result, 1);
  EXPECT_EQ(MapContents(*back), expected);
  // Equal bytes need the loaded Map to keep the file's order of entries as well as their contents.
  ASSERT_EQ(WithPath(*back, MAP_SAVE, TempPath("again.tnv")).result, 1);
  EXPECT_EQ(test::ReadFileBytes(TempPath("again.tnv")), test::ReadFileBytes(TempPath("many.tnv")));
}

TEST_F(MapFileTest, LoadingMergesReplacingTheValuesOfKeysInTheFile) {
  auto source = Make();
  Value a = Value::Number(2.5);
  Set(*source, "a", a);
  ASSERT_EQ(WithPath(*source, MAP_SAVE, TempPath("a.tnv")).result, 1);

  auto m = Make();
  Value old = Value::Strings(1, 2, {"old", "value"});
  Value b = Value::Number(1);
  Set(*m, "a", old);
  Set(*m, "b", b);
  // The variable old stays alive to the end of the test, so its own two strings are in both
  // counts. The drop of 2 therefore comes from the strings the Map held under "a", which a real
  // value replaces. Key "b" is not in the file and must survive.
  const int64_t strings_before = refhost_live(REFHOST_STRING);
  EXPECT_EQ(WithPath(*m, MAP_LOAD, TempPath("a.tnv")).result, 1);
  EXPECT_EQ(MapContents(*m), (Entries{{"a", Describe(a)}, {"b", Describe(b)}}));
  EXPECT_EQ(refhost_live(REFHOST_STRING), strings_before - 2) << "the old value is released";
}

// What the reader makes of the records a Map file may hold.
TEST_F(MapFileTest, EachValueGoesUnderTheLatestKeyRead) {
  Value one = Value::Number(1);
  Value two = Value::Number(2);
  Value three = Value::Number(3);
  Value ab = Value::String("ab");
  // Tag 05 with 16 bytes of content: dimensions 1 and 1, a length of 4 counted in bytes, then "ab"
  // as two little-endian UTF-16 units.
  const Bytes ab_record = Hex("05 10 01 00 00 00 01 00 00 00 04 00 00 00 61 00 62 00");
  const Bytes name_a = Hex("72 02 01 61");
  const Bytes real_record = RealRecord(1);
  // The content without its two bytes of tag and length, so that the version 1 case can put that
  // version's wider heading, 04 00 10 00, in front of the same value.
  const Bytes real_body(real_record.begin() + 2, real_record.end());
  struct Case {
    const char* what;
    Bytes file;
    Entries expected;
  };
  // A name stays in force until the next name record, so a second value replaces the first. A name
  // that cannot be decoded does not leave the earlier one in force: after "b" and a bad prefix,
  // the value lands under the empty key. Skipping relies on the record length: FF 2C 01 02 AA BB
  // is a two-byte tag, length 2 and two bytes to pass over. In the long name, length 21 (hex 15)
  // covers 17 a's, the zero byte and three more bytes, and the key ends after the a's.
  const std::vector<Case> cases = {
      {"two values after one name: the second stays",
       Concat({HeaderV3(), name_a, RealRecord(1), RealRecord(2), EndRecord()}), {{"a", Describe(two)}}},
      {"a value before any name", Concat({HeaderV3(), RealRecord(1), name_a, ab_record, EndRecord()}),
       {{"", Describe(one)}, {"a", Describe(ab)}}},
      {"tag 161 is skipped", Concat({HeaderV3(), name_a, Hex("A1 10"), Bytes(ab_record.begin() + 2, ab_record.end()),
                                     EndRecord()}),
       {}},
      {"tag 161 skipped, a later value stays",
       Concat({HeaderV3(), name_a, Hex("A1 10"), Bytes(ab_record.begin() + 2, ab_record.end()), RealRecord(2),
               EndRecord()}),
       {{"a", Describe(two)}}},
      {"unknown and header records skipped",
       Concat({HeaderV3(), name_a, Hex("FF 2C 01 02 AA BB"), Hex("FF 31 23 02 03 00"), RealRecord(1), EndRecord()}),
       {{"a", Describe(one)}}},
      {"a Container file: the last value under the empty key",
       Concat({HeaderV3(), RealRecord(1), ab_record, RealRecord(2), EndRecord()}), {{"", Describe(two)}}},
      {"an invalid name prefix: reading goes on with the empty key",
       Concat({HeaderV3(), Hex("72 02 01 62"), Hex("72 03 FF FE FF"), RealRecord(1), EndRecord()}),
       {{"", Describe(one)}}},
      {"a version-3 name that is not UTF-8: reading goes on with the empty key",
       Concat({HeaderV3(), name_a, Hex("72 03 02 C3 28"), RealRecord(1), EndRecord()}), {{"", Describe(one)}}},
      {"a name of length 0", Concat({HeaderV3(), name_a, Hex("72 01 00"), RealRecord(1), EndRecord()}),
       {{"", Describe(one)}}},
      {"a version-3 name: UTF-8", Concat({HeaderV3(), Hex("72 03 02 C3 A4"), RealRecord(1), EndRecord()}),
       {{"\xC3\xA4", Describe(one)}}},
      {"a version-3 name: up to its first zero byte, ASCII or not",
       Concat({HeaderV3(), Hex("72 04 03 41 00 42"), RealRecord(1), Hex("72 05 04 C3 A4 00 42"), RealRecord(2),
               Hex("72 16 15"), Bytes(17, 'a'), Hex("00 C3 A4 62"), RealRecord(3), EndRecord()}),
       {{"A", Describe(one)}, {"\xC3\xA4", Describe(two)}, {std::string(17, 'a'), Describe(three)}}},
      {"a version-2 name: code page, up to its first zero byte",
       Concat({Hex("FF 31 23 02 02 00"), Hex("72 04 03 41 00 42"), RealRecord(1), Hex("72 02 01 80"), RealRecord(2),
               EndRecord()}),
       {{"A", Describe(one)}, {"\xE2\x82\xAC", Describe(two)}}},
      {"version 1",
       Concat({Hex("31 23 02 00 01 00"), Hex("72 00 02 00 01 E4"), Hex("04 00 10 00"), real_body,
               Hex("1A 00 00 00")}),
       {{"\xC3\xA4", Describe(one)}}},
  };
  for (const Case& k : cases) {
    // A new Map per case, since loads merge and entries of an earlier case would otherwise show up
    // in this one.
    auto m = Make();
    const Call loaded = LoadBytes(*m, k.file);
    EXPECT_EQ(loaded.result, 1) << k.what;
    EXPECT_EQ(loaded.error_code, kUntouched) << k.what;
    EXPECT_EQ(MapContents(*m), k.expected) << k.what;
  }
}

TEST_F(MapFileTest, AFileCutShortKeepsTheEntriesBeforeTheCut) {
  Value one = Value::Number(1);
  Value ab = Value::String("ab");
  auto source = Make();
  Set(*source, "a", one);
  Set(*source, "b", ab);
  ASSERT_EQ(WithPath(*source, MAP_SAVE, TempPath("full.tnv")).result, 1);
  const Bytes full = test::ReadFileBytes(TempPath("full.tnv"));
  // header 6, name 4, real 18, name 4, string 18, end 2
  ASSERT_EQ(full.size(), 52u);
  // The first value ends at byte 28 and the second at byte 50. A cut at 27 leaves nothing, cuts
  // from 28 to 49 leave "a", and cuts at 50 or 51 leave both entries. The load still answers 0 in
  // those last two cases, because the end record is not whole.
  const size_t a_end = 6 + 4 + 18;
  const size_t b_end = a_end + 4 + 18;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    auto m = Make();
    // Resetting in each round makes the two file counts below belong to this one load. Even the
    // cut at 0, an empty file, must be opened once and closed once.
    refhost_reset_counters();
    EXPECT_EQ(LoadBytes(*m, Bytes(full.begin(), full.begin() + static_cast<long>(cut))).result, 0) << cut;
    Entries expected;
    if (cut >= a_end) expected["a"] = Describe(one);
    if (cut >= b_end) expected["b"] = Describe(ab);
    EXPECT_EQ(MapContents(*m), expected) << "cut at " << cut;
    EXPECT_EQ(refhost_files_opened(), 1) << cut;
    EXPECT_EQ(refhost_files_closed(), 1) << cut;
  }
}

TEST_F(MapFileTest, ArgumentTestsAndTraces) {
  const std::string missing = TempPath("missing.tnv").string();
  const std::string unwritable = TempPath("no/such/folder.tnv").string();
  Value missing_path = Value::String(missing);
  Value unwritable_path = Value::String(unwritable);
  Value s2 = Value::Strings(2, 1, {missing, "x"});
  Value null_path = Value::Strings(1, 1, {Value::NullString()});
  Value num = Value::Number(1);
  struct Case {
    int32_t member;
    std::vector<const Value*> args;
    int32_t error;
    std::vector<std::string> traces;
  };
  // Wrong count, type or size sets an error code and writes no trace. A path that cannot be opened
  // does the reverse: a trace with the path in it and an untouched error code. A null path answers
  // 0 with neither.
  const std::vector<Case> cases = {
      {MAP_SAVE, {}, ERR_ARG_COUNT, {}},
      {MAP_SAVE, {&missing_path, &missing_path}, ERR_ARG_COUNT, {}},
      {MAP_SAVE, {&num}, ERR_ARG_TYPE, {}},
      {MAP_SAVE, {&s2}, ERR_ARG_SIZE, {}},
      {MAP_SAVE, {&null_path}, kUntouched, {}},
      {MAP_SAVE, {&unwritable_path}, kUntouched, {"MapSave: Can not open File " + unwritable + "\n"}},
      {MAP_LOAD, {}, ERR_ARG_COUNT, {}},
      {MAP_LOAD, {&missing_path, &missing_path}, ERR_ARG_COUNT, {}},
      {MAP_LOAD, {&num}, ERR_ARG_TYPE, {}},
      {MAP_LOAD, {&s2}, ERR_ARG_SIZE, {}},
      {MAP_LOAD, {&null_path}, kUntouched, {}},
      {MAP_LOAD, {&missing_path}, kUntouched, {"MapLoad: Cant open File " + missing + "\n"}},
  };
  auto m = Make();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    // Cleared for each case, so that Traces() holds what this call alone wrote.
    refhost_trace_clear();
    Args args;
    for (const Value* v : k.args) args.Add(*v);
    const Call call = m->Do(k.member, args);
    EXPECT_EQ(call.result, 0) << "case " << i;
    EXPECT_EQ(call.error_code, k.error) << "case " << i;
    EXPECT_EQ(Traces(), k.traces) << "case " << i;
  }
  // Checked once for all cases together. The two failed attempts to open a file do not count as
  // opened.
  EXPECT_EQ(refhost_files_opened(), 0);
}

// A key that has no UTF-8 form (an unpaired surrogate) fails the save.
TEST_F(MapFileTest, AKeyWithoutAUtf8FormFailsTheSave) {
  // Starts as a null string so that the element can be overwritten below without leaving an
  // earlier string unreleased.
  Value key = Value::Strings(1, 1, {Value::NullString()});
  // D800 is the first half of a surrogate pair and the terminator follows it, so the pair is never
  // completed and UTF-8 has no encoding for it.
  const tn_char lone_surrogate[] = {u'x', 0xD800, 0};
  auto** element = reinterpret_cast<x_buf**>(FirstElement(key.record().matrix, kStringElementSize));
  *element = x_buf_str(lone_surrogate);  // released with key's matrix
  Value one = Value::Number(1);
  auto m = Make();
  Set(*m, "a", one);
  // The Map accepts such a key. The failure appears at the save, when the file is already open,
  // which is why one open and one close are expected.
  ASSERT_EQ(Member(*m, MAP_SET, {&key, &one}).result, 1);
  refhost_reset_counters();
  const Call saved = WithPath(*m, MAP_SAVE, TempPath("out.tnv"));
  EXPECT_EQ(saved.result, 0);
  EXPECT_EQ(saved.error_code, kUntouched);
  EXPECT_EQ(refhost_files_opened(), 1);
  EXPECT_EQ(refhost_files_closed(), 1);
}

TEST_F(MapFileTest, AFailedWriteAtAnyStepAnswersZeroAndClosesOnce) {
  auto m = Make();
  // Three values each larger than what a save gathers for one write.
  const int gathered = static_cast<int>(StreamSink::kStreamGather / sizeof(double));
  Value reals = Value::Real(1, gathered + 200, std::vector<double>(gathered + 200, 0.25));
  Value more = Value::Real(1, gathered + 400, std::vector<double>(gathered + 400, 0.5));
  Value most = Value::Real(1, gathered + 600, std::vector<double>(gathered + 600, 0.75));
  Value strings = Value::Strings(1, 2, {"ab", Value::NullString()});
  Value complex = Value::Complex(1, 1, {{1, 2}});
  Set(*m, "reals", reals);
  Set(*m, std::string(300, 'k'), strings);
  Set(*m, "more", more);
  Set(*m, "", complex);
  Set(*m, "most", most);
  const Entries before = MapContents(*m);

  refhost_reset_counters();
  ASSERT_EQ(WithPath(*m, MAP_SAVE, TempPath("full.tnv")).result, 1);
  // The undisturbed save gives the number of writes, so the loop below can fail each of them in
  // turn. The check against 6 keeps the loop from passing on a save with hardly a write to fail.
  const int64_t writes = refhost_write_count();
  ASSERT_GT(writes, 6);
  for (int64_t k = 1; k <= writes; ++k) {
    refhost_reset_counters();
    refhost_fail_write(k);
    const Call saved = WithPath(*m, MAP_SAVE, TempPath("partial.tnv"));
    EXPECT_EQ(saved.result, 0) << "write " << k;
    EXPECT_EQ(refhost_files_opened(), 1) << "write " << k;
    EXPECT_EQ(refhost_files_closed(), 1) << "write " << k;
    // The failed write is itself counted, so a total of exactly k shows that neither the save nor
    // the closing of the file tried another one.
    EXPECT_EQ(refhost_write_count(), k) << "nothing is written after the failed write " << k;
    EXPECT_EQ(MapContents(*m), before) << "write " << k;
  }
}

// Refused allocations and reads at every step of a load: every entry stored
// is one of the file's under its own key, and nothing is left behind. A name
// that cannot be read for refused memory or a short read fails the load: the
// value after it must not land under the empty key while the load answers 1.
TEST_F(MapFileTest, ARefusedAllocationOrReadAtAnyStepKeepsWhatWasStored) {
  Value one = Value::Number(1);
  Value ab = Value::Strings(1, 2, {"a", "b"});
  auto source = Make();
  Set(*source, "x", one);
  Set(*source, "y", ab);
  ASSERT_EQ(WithPath(*source, MAP_SAVE, TempPath("in.tnv")).result, 1);
  const Entries all = MapContents(*source);
  // Built before the loop, so its allocations cannot be the ones refused and it does not change
  // the live counts compared in each round.
  Value path = Value::String(TempPath("in.tnv").string());

  for (auto inject : {refhost_fail_read, refhost_fail_allocation}) {
    bool complete = false;
    // The step moves on by one until a load brings in the whole file, which ends the loop. The
    // limit of 200 stops a load that never completes, and the check after the loop reports it.
    for (int64_t k = 1; k < 200 && !complete; ++k) {
      const int64_t live_before = refhost_live_total();
      // The Map is made before the fault is set, so k counts steps of the load and not of this
      // construction.
      auto m = Make();
      refhost_reset_counters();
      inject(k);
      const Call call = Member(*m, MAP_LOAD, {&path});
      // Reset before the contents are read, because the calls MapContents makes are not part of
      // the step under test.
      refhost_reset_counters();
      const Entries got = MapContents(*m);
      complete = call.result == 1 && got == all;
      for (const auto& [key, value] : got) {
        // A partial load may hold fewer entries but not wrong ones. If the name "y" were lost and
        // its value stored under the empty key, the lookup of that key in all would fail here.
        const bool from_file = all.count(key) && all.at(key) == value;
        EXPECT_TRUE(from_file) << "step " << k << ": " << key << " = " << value << " result " << call.result;
      }
      if (call.result == 1) {
        EXPECT_EQ(got, all) << "step " << k << ": a load that answers 1 holds the whole file";
      }
      EXPECT_EQ(call.error_code, kUntouched) << "step " << k;
      EXPECT_EQ(refhost_live(REFHOST_FILE), 0) << "step " << k;
      // The Map must be gone before the totals are compared, since live_before was taken before it
      // was made.
      m.reset();
      EXPECT_EQ(refhost_live_total(), live_before) << "step " << k;
    }
    EXPECT_TRUE(complete);
  }
}

}  // namespace
