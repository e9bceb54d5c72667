// Container files through CN_SAVE and CN_LOAD: the bytes written, what a
// reader takes and skips, the argument tests, traces, and failures at every
// write, read and allocation.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/record_stream.h"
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
using value_files::RealRecord;
using value_files::WithPath;
using Bytes = std::vector<unsigned char>;
using Contents = std::vector<std::string>;

// Most tests here run the same loop: build a Container with Make, save it or write bytes by hand,
// load them, then compare file bytes or described contents. Files lie under TempPath, and a name
// used again within a test is overwritten, so what a file holds depends on the last save or
// LoadBytes before it.
class ContainerFileTest : public test::HostTest {
 protected:
  // The result is a pointer so that a test can end a Container early with reset() and count what
  // is left. The Container holds copies, so args may go when this returns.
  static std::unique_ptr<Object> Make(std::initializer_list<const Value*> values) {
    Args args(values);
    return std::make_unique<Object>(Module().container, args);
  }
  // Builds the expected side of a comparison with ContainerContents: one text per value, in order.
  // It never yields "empty", the text of an empty slot, so tests that expect one write that entry
  // themselves.
  static Contents DescribeAll(std::initializer_list<const Value*> values) {
    Contents out;
    for (const Value* v : values) out.push_back(Describe(*v));
    return out;
  }
  // Loads bytes (written to a file) into a new Container.
  Call LoadBytes(Object& c, const Bytes& bytes, const std::string& name = "in.tnv") {
    // The Container passed in may already hold values; the load then adds to them. The file stays
    // behind under its name, which lets a test load the same bytes a second time with WithPath.
    test::WriteFileBytes(TempPath(name), bytes);
    return WithPath(c, CN_LOAD, TempPath(name));
  }
};

// ---- bytes written ----

TEST_F(ContainerFileTest, SavesTheHeaderOneRecordPerHeldValueAndTheEndRecord) {
  // The text in what goes into each failure message, since all cases share the same checks.
  struct Case {
    const char* what;
    std::vector<double> numbers;
    Bytes expected;
  };
  // The second case spells a record out. After the six header bytes, 04 is the tag and 10 the
  // length, 16 bytes: rows and columns as four bytes each, then the double 1.0 with its low byte
  // first, ending in F0 3F. 1A 00 is the end record, a tag with length 0.
  const std::vector<Case> cases = {
      {"empty", {}, Hex("FF 31 23 02 03 00 1A 00")},
      {"one real", {1.0}, Hex("FF 31 23 02 03 00 04 10 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 1A 00")},
      {"two reals", {1.0, 2.5}, Concat({HeaderV3(), RealRecord(1.0), RealRecord(2.5), EndRecord()})},
  };
  for (const Case& k : cases) {
    // The Container starts empty and grows by one append per number, so the file also shows that
    // records follow the order of the appends.
    auto c = Make({});
    for (double x : k.numbers) {
      Value v = Value::Number(x);
      ASSERT_EQ(value_files::Member(*c, CN_APPEND, {&v}).result, 1);
    }
    // The path is passed to CN_SAVE as its only argument. An answer of 1 with the error code
    // untouched is the whole success signal.
    const Call saved = WithPath(*c, CN_SAVE, TempPath("out.tnv"));
    EXPECT_EQ(saved.result, 1) << k.what;
    EXPECT_EQ(saved.error_code, kUntouched) << k.what;
    EXPECT_EQ(test::ReadFileBytes(TempPath("out.tnv")), k.expected) << k.what;
    // The counters are not reset between cases, so opened is compared with closed rather than with
    // 1.
    EXPECT_EQ(refhost_files_opened(), refhost_files_closed()) << k.what;

    // The round trip is checked through descriptions, so it would also notice a reader and a
    // writer that disagree about the bytes compared above.
    auto back = Make({});
    EXPECT_EQ(WithPath(*back, CN_LOAD, TempPath("out.tnv")).result, 1) << k.what;
    EXPECT_EQ(ContainerContents(*back), ContainerContents(*c)) << k.what;
  }
}

// The slot number of a value is not stored. The value at index 3 comes back at index 2, because
// the empty slot before it has no record.
TEST_F(ContainerFileTest, EmptySlotsLeaveNoTraceInTheFile) {
  Value one = Value::Number(1);
  Value three = Value::Number(3);
  Value index = Value::Number(3);
  auto c = Make({&one});
  // One value is held, so an insert at 3 leaves slot 2 empty between the two.
  ASSERT_EQ(value_files::Member(*c, CN_INSERT, {&index, &three}).result, 1);
  ASSERT_EQ(ContainerContents(*c), (Contents{Describe(one), "empty", Describe(three)}));

  ASSERT_EQ(WithPath(*c, CN_SAVE, TempPath("out.tnv")).result, 1);
  EXPECT_EQ(test::ReadFileBytes(TempPath("out.tnv")),
            Concat({HeaderV3(), RealRecord(1), RealRecord(3), EndRecord()}));
  auto back = Make({});
  ASSERT_EQ(WithPath(*back, CN_LOAD, TempPath("out.tnv")).result, 1);
  EXPECT_EQ(ContainerContents(*back), DescribeAll({&one, &three}));
}

// The farthest index a script reaches: the slots between are empty and cost
// nothing, so the insert, the save, the load and the moves of a removal and
// an insert before them stay quick. Where the system refuses the slot table
// (a commit limit, strict overcommit), the insert answers 0 and the Container
// is as it was.
TEST_F(ContainerFileTest, AnInsertAtTheFarthestIndexCostsOnlyTheSlotsUsed) {
  // 2147483647 is the largest int32 value and so the last index that can be converted; one more is
  // refused like any index out of range.
  Value one = Value::Number(1);
  Value three = Value::Number(3);
  Value farthest = Value::Number(2147483647);
  auto c = Make({&one});
  // Answers "empty" when CN_ITEM gives 0, which it does for an empty slot and for an index out of
  // range alike. The text is made before the release, because the result must not be read
  // afterwards.
  const auto item = [&](double index) {
    Value i = Value::Number(index);
    Args args{&i};
    const int64_t result = c->Get(CN_ITEM, args).result;
    std::string seen = result ? Describe(test::ResultValue(result)) : "empty";
    test::Release(result);
    return seen;
  };
  // CN_COUNT answers with a value of its own that the caller must release, so the number is taken
  // out first.
  const auto count = [&] {
    const int64_t result = c->Get(CN_COUNT).result;
    const double n = test::ResultNumber(result);
    test::Release(result);
    return n;
  };
  Args insert{&farthest, &three};
  // Taken after the Container is filled and before the insert, so that a refused insert can be
  // shown to have given back the copy it made of the value.
  const int64_t live_before = refhost_live_total();
  const Call inserted = c->Do(CN_INSERT, insert);
  // Both outcomes pass, so the one that happened is recorded as a property in the test report.
  RecordProperty("slot_table", inserted.result == 1 ? "given" : "refused");
  // A refused table ends the test here, since everything below needs the value at the farthest
  // index.
  if (inserted.result == 0) {
    EXPECT_EQ(count(), 1) << "refused: the Container is as it was";
    EXPECT_EQ(refhost_live_total(), live_before);
    return;
  }
  // The count is the highest index in use, not the number of values held, which is 2.
  EXPECT_EQ(count(), 2147483647);
  // Index 2 and the one just before the last are the two ends of the gap between the held values.
  EXPECT_EQ(item(2), "empty");
  EXPECT_EQ(item(2147483646), "empty");
  EXPECT_EQ(item(2147483647), Describe(three));

  ASSERT_EQ(WithPath(*c, CN_SAVE, TempPath("far.tnv")).result, 1);
  // Two values give 6 + 18 + 18 + 2 = 44 bytes, however many empty slots lie between them.
  EXPECT_EQ(test::ReadFileBytes(TempPath("far.tnv")), Concat({HeaderV3(), RealRecord(1), RealRecord(3), EndRecord()}));
  auto back = Make({});
  ASSERT_EQ(WithPath(*back, CN_LOAD, TempPath("far.tnv")).result, 1);
  EXPECT_EQ(ContainerContents(*back), DescribeAll({&one, &three}));

  // This value serves as the index 1 below, for the removal and for the insert; the value put back
  // is one.
  Value first = Value::Number(1);
  // Removing slot 1 moves every later slot down, so the last value goes from 2147483647 to
  // 2147483646. The insert at 1 moves it up again, back to the farthest index.
  ASSERT_EQ(value_files::Member(*c, CN_REMOVE, {&first}).result, 1);
  EXPECT_EQ(count(), 2147483646);
  EXPECT_EQ(item(2147483646), Describe(three));
  ASSERT_EQ(value_files::Member(*c, CN_INSERT, {&first, &one}).result, 1);
  EXPECT_EQ(count(), 2147483647);
  EXPECT_EQ(item(1), Describe(one));
  EXPECT_EQ(item(2147483647), Describe(three));
  EXPECT_EQ(c->Destroy(), 1);  // the fixture checks that exactly the held values went
}

// Every type, shapes with no elements, empty and null strings, text beyond the
// BMP, and doubles whose bits must survive (NaN payloads, -0.0).
TEST_F(ContainerFileTest, ValuesOfEveryKindComeBackElementByElement) {
  // The NaN is built from its bits with memcpy, because a NaN from the library would carry no
  // chosen payload to recognise after the load.
  double payload_nan;
  const uint64_t nan_bits = 0x7FF8DEADBEEF0001ull;
  std::memcpy(&payload_nan, &nan_bits, sizeof payload_nan);
  Value reals = Value::Real(2, 3, {1, -0.0, 1e308, -1e-308, payload_nan, 3.25});
  // Shapes without elements keep their dimensions: 0x3, 3x0 and 0x0 must come back as such and not
  // as one common empty value.
  Value no_reals = Value::Real(0, 3, {});
  // The element F0 9F 98 80 is U+1F600 in UTF-8. Text is stored in two-byte units, so it needs a
  // surrogate pair, four bytes in the file, while the two characters of the element before it take
  // one unit each.
  Value strings = Value::Strings(2, 3, {"", Value::NullString(), "ab", "\xC3\xA4\xE2\x82\xAC", "\xF0\x9F\x98\x80", "x"});
  Value no_strings = Value::Strings(3, 0, {});
  Value complexes = Value::Complex(1, 2, {{1, -1}, {payload_nan, 0}});
  Value no_complexes = Value::Complex(0, 0, {});
  auto c = Make({&reals, &no_reals, &strings, &no_strings, &complexes, &no_complexes});
  ASSERT_EQ(WithPath(*c, CN_SAVE, TempPath("all.tnv")).result, 1);

  auto back = Make({});
  ASSERT_EQ(WithPath(*back, CN_LOAD, TempPath("all.tnv")).result, 1);
  // A string with an empty text is written like a null element and comes back null.
  Value strings_read = Value::Strings(2, 3, {Value::NullString(), Value::NullString(), "ab", "\xC3\xA4\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80", "x"});
  EXPECT_EQ(ContainerContents(*back),
            DescribeAll({&reals, &no_reals, &strings_read, &no_strings, &complexes, &no_complexes}));

  // Saved again, the same bytes.
  ASSERT_EQ(WithPath(*back, CN_SAVE, TempPath("again.tnv")).result, 1);
  // The first file was written from an empty text and the second from the null element it became,
  // so equal bytes also show that both are written alike.
  EXPECT_EQ(test::ReadFileBytes(TempPath("again.tnv")), test::ReadFileBytes(TempPath("all.tnv")));
}

// ---- loading ----

TEST_F(ContainerFileTest, LoadingAppendsAfterWhatIsHeldAndTwiceDoubles) {
  // A load never clears the Container. The 7 stays in slot 1 and each load adds its two values
  // behind what is there, which makes five in the end.
  Value seven = Value::Number(7);
  Value one = Value::Number(1);
  Value two = Value::String("two");
  auto source = Make({&one, &two});
  ASSERT_EQ(WithPath(*source, CN_SAVE, TempPath("in.tnv")).result, 1);

  auto c = Make({&seven});
  EXPECT_EQ(WithPath(*c, CN_LOAD, TempPath("in.tnv")).result, 1);
  EXPECT_EQ(WithPath(*c, CN_LOAD, TempPath("in.tnv")).result, 1);
  EXPECT_EQ(ContainerContents(*c), DescribeAll({&seven, &one, &two, &one, &two}));
}

// A file large enough that a load reserves at once the slots of all the
// values it could hold, and gives back after it what it did not use: what
// was held stays in front, each load's values follow in file order, and the
// Container grows on past them.
TEST_F(ContainerFileTest, ALargeFileLoadsAfterWhatIsHeldAndTheContainerGrowsOn) {
  // 120000 records of 18 bytes make about 2.1 MB. Each number is different and exact in binary, so
  // a lost, doubled or swapped record changes the bytes compared at the end.
  Bytes records;
  for (int i = 0; i < 120000; ++i) {
    const Bytes record = RealRecord(i + 0.25);
    records.insert(records.end(), record.begin(), record.end());
  }
  Value seven = Value::Number(7);
  Value eight = Value::Number(8);
  auto c = Make({&seven});
  // LoadBytes leaves its file behind as in.tnv, and the next line loads that same file again
  // behind the first load's values.
  ASSERT_EQ(LoadBytes(*c, Concat({HeaderV3(), records, EndRecord()})).result, 1);
  ASSERT_EQ(WithPath(*c, CN_LOAD, TempPath("in.tnv")).result, 1);
  Args append{&eight};
  // The append comes after both loads, when unused reserved slots should be gone: the 8 must land
  // directly behind the last loaded value.
  ASSERT_EQ(c->Do(CN_APPEND, append).result, 1);
  ASSERT_EQ(WithPath(*c, CN_SAVE, TempPath("out.tnv")).result, 1);
  // Contents are compared through the saved file. A save passes over empty slots, so this checks
  // the order and completeness of the values, 240002 in all, rather than the count of slots.
  EXPECT_EQ(test::ReadFileBytes(TempPath("out.tnv")),
            Concat({HeaderV3(), RealRecord(7), records, records, RealRecord(8), EndRecord()}));
}

// Many small values of every kind and shape, so that records lie across
// every point where the reader takes in more of the file: each comes back
// as saved, and is saved again byte for byte.
TEST_F(ContainerFileTest, ManySmallValuesComeBackWhereverTheirRecordsLieInTheFile) {
  // The vector is filled completely before its elements are handed to args, since growing it later
  // would move them.
  std::vector<Value> values;
  for (int i = 0; i < 1500; ++i) {
    const double x = i + 0.5;
    // Cycling through the kinds mixes records of different lengths, so their boundaries drift
    // along the file instead of repeating at fixed distances.
    switch (i % 6) {
      case 0: values.push_back(Value::Number(x)); break;
      // Rows run from 0 to 4 and columns from 0 to 3, so some of these have no elements: i = 25
      // gives 0x1, while i = 7 gives 2x3 with six doubles.
      case 1: values.push_back(Value::Real(i % 5, i % 4, std::vector<double>(static_cast<size_t>(i % 5 * (i % 4)), x))); break;
      case 2: values.push_back(Value::Complex(1, 1, {{x, -x}})); break;
      case 3: values.push_back(Value::Complex(2, i % 3, std::vector<std::pair<double, double>>(static_cast<size_t>(2 * (i % 3)), {x, 1}))); break;
      // Texts of one to seven letters make the record length vary in steps of two bytes.
      case 4: values.push_back(Value::String(std::string(static_cast<size_t>(i % 7 + 1), 'a'))); break;
      // 16 * 17 doubles are 2176 bytes, and with the two dimensions 2184, too many for a length of
      // one byte.
      default: values.push_back(Value::Real(16, 17, std::vector<double>(16 * 17, x))); break;  // a record with a long head
    }
  }
  Args args;
  for (const Value& v : values) args.Add(v);
  Object source(Module().container, args);
  ASSERT_EQ(WithPath(source, CN_SAVE, TempPath("many.tnv")).result, 1);

  auto back = Make({});
  ASSERT_EQ(WithPath(*back, CN_LOAD, TempPath("many.tnv")).result, 1);
  EXPECT_EQ(ContainerContents(*back), ContainerContents(source));
  ASSERT_EQ(WithPath(*back, CN_SAVE, TempPath("again.tnv")).result, 1);
  EXPECT_EQ(test::ReadFileBytes(TempPath("again.tnv")), test::ReadFileBytes(TempPath("many.tnv")));

  // A record length that disagrees with the shape: the shape says what is read.
  const Bytes stated_zero = Concat({HeaderV3(), Hex("04 00 01 00 00 00 02 00 00 00"), Bytes(16, 0), EndRecord()});
  // The stated length is 0, but a 1x2 real needs 8 bytes of shape and 16 of data. A reader that
  // moved on by the length would take the shape for the next record's head and never reach the end
  // record properly.
  auto odd = Make({});
  EXPECT_EQ(LoadBytes(*odd, stated_zero).result, 1);
  Value two_zeros = Value::Real(1, 2, {0, 0});
  EXPECT_EQ(ContainerContents(*odd), DescribeAll({&two_zeros}));
}

// Bodies of the three versions, long head forms, the alternative string tag,
// records a Container does not take, and text in the ANSI code page.
TEST_F(ContainerFileTest, ReadsEveryVersionAndSkipsWhatItDoesNotTake) {
  Value one = Value::Number(1);
  Value ab = Value::String("ab");
  Value ansi = Value::Strings(1, 3, {"\xC3\xA4", "\xE2\x82\xAC", "ab"});  // E4 -> U+00E4, 80 -> U+20AC, 61 62 00 63 -> "ab"
  // A 1x1 real holding 1.0: two dimensions and one double, 16 bytes, which is the length 10 in the
  // heads below.
  const Bytes real_body = Hex("01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F");
  // A 1x1 string array: the dimensions, the text's length in bytes, 4, and "ab" in two-byte units.
  // This also comes to 16 bytes.
  const Bytes ab_body = Hex("01 00 00 00 01 00 00 00 04 00 00 00 61 00 62 00");
  // Three elements with byte lengths 1, 1 and 4, in one-byte characters. The last one shows that
  // text ends at its first zero: of 61 62 00 63 only "ab" is kept, yet all four bytes are
  // consumed. The body has 8 + 5 + 5 + 8 = 26 bytes, length 1A.
  const Bytes ansi_body = Hex("01 00 00 00 03 00 00 00 01 00 00 00 E4 01 00 00 00 80 04 00 00 00 61 62 00 63");
  struct Case {
    const char* what;
    Bytes file;
    Contents expected;
  };
  // From version 2 on, a head has a one-byte tag and length, and FF announces a longer form: FF 2C
  // 01 03 is tag 300 with length 3, and FF FF FF 10 00 00 00 is a length of 16. Version 1 uses two
  // bytes for each, with FF FF before a four-byte length. In 05 1A the 1A is a length, not the end
  // tag.
  const std::vector<Case> cases = {
      {"tag 161 read as 5", Concat({HeaderV3(), Hex("A1 10"), ab_body, EndRecord()}), DescribeAll({&ab})},
      {"unknown tag skipped by its length",
       Concat({HeaderV3(), RealRecord(1), Hex("FF 2C 01 03 AA BB CC"), Hex("05 10"), ab_body, EndRecord()}),
       DescribeAll({&one, &ab})},
      {"name and header records skipped",
       Concat({HeaderV3(), Hex("72 03 02 61 62"), Hex("FF 31 23 02 03 00"), RealRecord(1), EndRecord()}),
       DescribeAll({&one})},
      {"long head forms", Concat({HeaderV3(), Hex("FF 04 00 FF FF FF 10 00 00 00"), real_body, Hex("FF 1A 00 00")}),
       DescribeAll({&one})},
      {"a record length of 0 does not stop the fields", Concat({HeaderV3(), Hex("04 00"), real_body, EndRecord()}),
       DescribeAll({&one})},
      {"nothing after the end record is read", Concat({HeaderV3(), RealRecord(1), EndRecord(), Hex("04 FF")}),
       DescribeAll({&one})},
      {"version 1",
       Concat({Hex("31 23 02 00 01 00 04 00 10 00"), real_body, Hex("05 00 FF FF 1A 00 00 00"), ansi_body,
               Hex("72 00 01 00 00 1A 00 00 00")}),
       DescribeAll({&one, &ansi})},
      {"version 2", Concat({Hex("FF 31 23 02 02 00 05 1A"), ansi_body, Hex("A1 1A"), ansi_body, EndRecord()}),
       DescribeAll({&ansi, &ansi})},
  };
  for (const Case& k : cases) {
    auto c = Make({});
    const Call loaded = LoadBytes(*c, k.file);
    EXPECT_EQ(loaded.result, 1) << k.what;
    EXPECT_EQ(loaded.error_code, kUntouched) << k.what;
    EXPECT_EQ(ContainerContents(*c), k.expected) << k.what;
    // The totals run on over the cases; they stay equal only if each load closes the file it
    // opened.
    EXPECT_EQ(refhost_files_opened(), refhost_files_closed()) << k.what;
  }
}

// The one-byte character E4 becomes the unit E4 00 when saved. The body therefore grows from 8 + 4
// + 1 = 13 bytes to 14, the record length from 0D to 0E, and the text's own length from 1 to 2.
TEST_F(ContainerFileTest, TextOfOlderVersionsIsSavedAgainAsVersion3) {
  auto c = Make({});
  ASSERT_EQ(LoadBytes(*c, Hex("FF 31 23 02 02 00 05 0D 01 00 00 00 01 00 00 00 01 00 00 00 E4 1A 00")).result, 1);
  ASSERT_EQ(WithPath(*c, CN_SAVE, TempPath("out.tnv")).result, 1);
  EXPECT_EQ(test::ReadFileBytes(TempPath("out.tnv")),
            Concat({HeaderV3(), Hex("05 0E 01 00 00 00 01 00 00 00 02 00 00 00 E4 00"), EndRecord()}));
}

TEST_F(ContainerFileTest, AFileWithoutAValidHeaderLoadsNothing) {
  Value seven = Value::Number(7);
  // Among these are a header that breaks off, the two-byte head form with version 2, the tag with
  // its bytes swapped, version 4, and a file that starts directly with a real record. No error
  // code is written, so a caller sees only the 0.
  for (const char* file : {"", "FF 31 23", "31 23 02 00 02 00 1A 00", "23 31 02 00 01 00 1A 00",
                           "FF 31 23 02 04 00 1A 00", "04 10 01 00 00 00 01 00 00 00"}) {
    auto c = Make({&seven});
    const Call loaded = LoadBytes(*c, Hex(file));
    EXPECT_EQ(loaded.result, 0) << file;
    EXPECT_EQ(loaded.error_code, kUntouched) << file;
    EXPECT_EQ(ContainerContents(*c), DescribeAll({&seven})) << file;
    EXPECT_EQ(refhost_files_opened(), refhost_files_closed()) << file;
  }
}

// Cut short at every byte: 0, and exactly the records before the cut appended.
TEST_F(ContainerFileTest, AFileCutShortKeepsTheValuesBeforeTheCut) {
  Value one = Value::Number(1);
  // The null element still takes its four length bytes, which is part of the 22 bytes counted
  // below.
  Value strings = Value::Strings(1, 2, {"ab", Value::NullString()});
  Value complex = Value::Complex(1, 1, {{2, 3}});
  auto source = Make({&one, &strings, &complex});
  ASSERT_EQ(WithPath(*source, CN_SAVE, TempPath("full.tnv")).result, 1);
  const Bytes full = test::ReadFileBytes(TempPath("full.tnv"));
  // Where each record ends: header 6, real 18, string 22, complex 26, end 2.
  const std::vector<size_t> record_ends = {6 + 18, 6 + 18 + 22, 6 + 18 + 22 + 26};
  // Checks the sizes worked out by hand before the loop relies on them: 6 + 18 + 22 + 26 + 2 = 74.
  ASSERT_EQ(full.size(), record_ends.back() + 2);
  const Contents all = DescribeAll({&one, &strings, &complex});

  // The last cut is at 73, one byte short of the whole file, so no pass sees a complete one. Cuts
  // at 72 and 73 keep all three values and still answer 0, because the end record is missing or
  // broken.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    auto c = Make({});
    // The reset lets the checks below demand exactly one open and one close for each cut.
    refhost_reset_counters();
    const Call loaded = LoadBytes(*c, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    EXPECT_EQ(loaded.result, 0) << "cut at " << cut;
    // Counts the records that end at or before the cut: a cut at 23 leaves none, one at 24 the
    // real, one at 46 the real and the strings.
    size_t complete = 0;
    while (complete < record_ends.size() && record_ends[complete] <= cut) ++complete;
    EXPECT_EQ(ContainerContents(*c), Contents(all.begin(), all.begin() + static_cast<long>(complete)))
        << "cut at " << cut;
    EXPECT_EQ(refhost_files_opened(), 1) << "cut at " << cut;
    EXPECT_EQ(refhost_files_closed(), 1) << "cut at " << cut;
  }
}

// A few bytes claiming 2^31 - 1 elements fail at once and leave nothing.
TEST_F(ContainerFileTest, HostileCountsFailQuicklyAndLeaveNothing) {
  for (const char* tag : {"04", "05", "06", "A1"}) {
    // After the tag come a record length of 0, one row, 2147483647 columns and four bytes of data.
    // For doubles alone this shape would need almost 16 GiB, so the claim has to be held against
    // what the file can still supply.
    const Bytes file = Concat({HeaderV3(), Hex(tag), Hex("00 01 00 00 00 FF FF FF 7F 00 00 00 00")});
    ASSERT_EQ(file.size(), 20u);
    Value seven = Value::Number(7);
    auto c = Make({&seven});
    // Counted with the Container and its 7 already there, so equality afterwards means the failed
    // load kept nothing of the value it had begun.
    const int64_t live_before = refhost_live_total();
    EXPECT_EQ(LoadBytes(*c, file).result, 0) << tag;
    EXPECT_EQ(refhost_live_total(), live_before) << tag;
    EXPECT_EQ(ContainerContents(*c), DescribeAll({&seven})) << tag;
  }
  // One string element claiming 4 GiB - 2 bytes, and one claiming 4 GiB - 1.
  for (const char* n : {"FE FF FF FF", "FF FF FF FF"}) {
    // Only two bytes of text follow the stated length. The second length is also odd, so it is no
    // whole number of two-byte units.
    auto c = Make({});
    EXPECT_EQ(LoadBytes(*c, Concat({HeaderV3(), Hex("05 00 01 00 00 00 01 00 00 00"), Hex(n), Hex("61 00")})).result, 0)
        << n;
    EXPECT_EQ(ContainerContents(*c), Contents{}) << n;
  }
}

// ---- argument tests, traces ----

TEST_F(ContainerFileTest, ArgumentTestsOfSaveAndLoad) {
  const std::string path = TempPath("args.tnv").string();
  {
    // The file must exist before the table runs, so that the CN_LOAD case with a valid path can
    // answer 1. It is saved from an empty Container, so even that load leaves the contents empty,
    // as the check after each call expects.
    auto empty = Make({});
    ASSERT_EQ(WithPath(*empty, CN_SAVE, TempPath("args.tnv")).result, 1);
  }
  Value s = Value::String(path);
  Value s2 = Value::Strings(1, 2, {path, "other"});
  Value no_s = Value::Strings(1, 0, {});
  Value num = Value::Number(1);
  Value num2x2 = Value::Real(2, 2, {1, 2, 3, 4});
  Value no_num = Value::Real(1, 0, {});
  Value cx = Value::Complex(1, 1, {{1, 2}});
  // A save without a usable path still gets as far as the open and traces it with "(null)" in
  // place of the name.
  const std::string null_trace = "CnSave2: Can not open File (null)\n";
  // An error of kUntouched means that the call wrote no code, whether it answered 1 or 0.
  struct Case {
    int32_t member;
    std::vector<const Value*> args;
    int64_t result;
    int32_t error;
    std::vector<std::string> traces;
  };
  // The two members test in different orders, which shows when both arguments are wrong: {&s2,
  // &num} gives ERR_ARG_TYPE from a save, for argument 2, but ERR_ARG_SIZE from a load, for
  // argument 1. A real passes as argument 1 yet supplies no path; the save then answers 0 with a
  // trace, the load 0 in silence.
  const std::vector<Case> cases = {
      {CN_SAVE, {}, 0, ERR_ARG_COUNT, {}},
      {CN_SAVE, {&s, &s, &s}, 0, ERR_ARG_COUNT, {}},
      {CN_SAVE, {&cx}, 0, ERR_ARG_TYPE, {}},
      {CN_SAVE, {&s2}, 0, ERR_ARG_SIZE, {}},
      {CN_SAVE, {&s, &num}, 0, ERR_ARG_TYPE, {}},
      {CN_SAVE, {&s2, &num}, 0, ERR_ARG_TYPE, {}},  // argument 2 before argument 1
      {CN_SAVE, {&cx, &s2}, 0, ERR_ARG_SIZE, {}},
      {CN_SAVE, {&cx, &s}, 0, ERR_ARG_TYPE, {}},
      {CN_SAVE, {&s2, &s}, 1, kUntouched, {}},  // the count of argument 1 is not tested
      {CN_SAVE, {&s, &s2}, 0, ERR_ARG_SIZE, {}},
      {CN_SAVE, {&no_s, &s}, 0, kUntouched, {null_trace}},  // no element 1: no path
      {CN_SAVE, {&num}, 0, kUntouched, {null_trace}},
      {CN_SAVE, {&num2x2, &s}, 0, kUntouched, {null_trace}},
      {CN_SAVE, {&num, &num}, 0, ERR_ARG_TYPE, {}},
      {CN_LOAD, {}, 0, ERR_ARG_COUNT, {}},
      {CN_LOAD, {&s, &s, &s}, 0, ERR_ARG_COUNT, {}},
      {CN_LOAD, {&cx}, 0, ERR_ARG_TYPE, {}},
      {CN_LOAD, {&s2}, 0, ERR_ARG_SIZE, {}},
      {CN_LOAD, {&s2, &num}, 0, ERR_ARG_SIZE, {}},  // argument 1 before argument 2
      {CN_LOAD, {&s, &num}, 0, ERR_ARG_TYPE, {}},
      {CN_LOAD, {&s, &s2}, 0, ERR_ARG_SIZE, {}},
      {CN_LOAD, {&s, &s}, 1, kUntouched, {}},
      {CN_LOAD, {&num}, 0, kUntouched, {}},
      {CN_LOAD, {&no_num}, 0, kUntouched, {}},
      {CN_LOAD, {&num2x2, &s}, 0, kUntouched, {}},
      {CN_LOAD, {&num, &num}, 0, ERR_ARG_TYPE, {}},
      {CN_LOAD, {&num, &s2}, 0, ERR_ARG_SIZE, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    auto c = Make({});
    // Cleared after the Container is made, so that the list compared holds only traces of the call
    // under test.
    refhost_trace_clear();
    Args args;
    for (const Value* v : k.args) args.Add(*v);
    const Call call = c->Do(k.member, args);
    EXPECT_EQ(call.result, k.result) << "case " << i;
    EXPECT_EQ(call.error_code, k.error) << "case " << i;
    EXPECT_EQ(Traces(), k.traces) << "case " << i;
    EXPECT_EQ(ContainerContents(*c), Contents{}) << "case " << i;
  }
}

TEST_F(ContainerFileTest, PathsThatCannotBeOpenedAreTraced) {
  auto c = Make({});
  const std::string missing = TempPath("missing.tnv").string();
  // The folders on this path are not created, so the file cannot be either.
  const std::string unwritable = TempPath("no/such/folder.tnv").string();
  // One element, so it passes the size test and the failure comes from the missing text.
  Value null_path = Value::Strings(1, 1, {Value::NullString()});
  struct Case {
    int32_t member;
    const Value* path;
    std::vector<std::string> traces;
  };
  // The cases keep pointers to these values, so the values must live as long as the table.
  Value missing_path = Value::String(missing);
  Value unwritable_path = Value::String(unwritable);
  const std::vector<Case> cases = {
      {CN_LOAD, &missing_path, {"CnLoad: Cant open File " + missing + "\n"}},
      {CN_SAVE, &unwritable_path, {"CnSave2: Can not open File " + unwritable + "\n"}},
      {CN_LOAD, &null_path, {}},
      {CN_SAVE, &null_path, {"CnSave2: Can not open File (null)\n"}},
  };
  for (const Case& k : cases) {
    refhost_trace_clear();
    const Call call = value_files::Member(*c, k.member, {k.path});
    EXPECT_EQ(call.result, 0) << k.member;
    EXPECT_EQ(call.error_code, kUntouched) << k.member;
    EXPECT_EQ(Traces(), k.traces) << k.member;
  }
  // An open that fails does not count as an opened file, and so there is none to close.
  EXPECT_EQ(refhost_files_opened(), 0);
}

// ---- failures at every step ----

TEST_F(ContainerFileTest, AFailedWriteAtAnyStepAnswersZeroAndClosesOnce) {
  Value reals = Value::Real(2, 3, {1, 2, 3, 4, 5, 6});
  // Each larger than what a save gathers for one write.
  const int gathered = static_cast<int>(StreamSink::kStreamGather / sizeof(double));
  Value big = Value::Real(1, gathered + 300, std::vector<double>(gathered + 300, 0.5));
  Value bigger = Value::Real(1, gathered + 600, std::vector<double>(gathered + 600, 0.25));
  Value strings = Value::Strings(1, 3, {"ab", Value::NullString(), std::string(3000, 'x')});
  Value complex = Value::Complex(1, 1, {{1, 2}});
  auto c = Make({&reals, &big, &strings, &bigger, &complex});
  // Taken before the first save and compared after each failure, because a save must never change
  // the Container.
  const Contents before = ContainerContents(*c);

  refhost_reset_counters();
  ASSERT_EQ(WithPath(*c, CN_SAVE, TempPath("full.tnv")).result, 1);
  // An undisturbed save supplies the number of writes, so the loop reaches each of them whatever
  // the gathering size is.
  const int64_t writes = refhost_write_count();
  // Guards the test itself: with too few writes the loop would hardly reach the middle of a save.
  ASSERT_GT(writes, 4);
  for (int64_t k = 1; k <= writes; ++k) {
    refhost_reset_counters();
    // Armed after the reset, so that k counts from the first write of this save.
    refhost_fail_write(k);
    const Call saved = WithPath(*c, CN_SAVE, TempPath("partial.tnv"));
    EXPECT_EQ(saved.result, 0) << "write " << k;
    EXPECT_EQ(saved.error_code, kUntouched) << "write " << k;
    EXPECT_EQ(refhost_files_opened(), 1) << "write " << k;
    EXPECT_EQ(refhost_files_closed(), 1) << "write " << k;
    // The failed write is counted too. A total of exactly k means that the save stopped there and
    // did not try the end record or a later value.
    EXPECT_EQ(refhost_write_count(), k) << "nothing is written after the failed write " << k;
    EXPECT_EQ(ContainerContents(*c), before) << "write " << k;
  }
}

// Refused allocations and reads at every step of a load: 0, the values read
// before the failure stay (a prefix of the file's), nothing else is left.
TEST_F(ContainerFileTest, ARefusedAllocationOrReadAtAnyStepKeepsWhatWasRead) {
  Value reals = Value::Real(1, 2, {1, 2});
  Value strings = Value::Strings(1, 3, {"ab", Value::NullString(), "c"});
  Value complex = Value::Complex(1, 1, {{1, 2}});
  auto source = Make({&reals, &strings, &complex});
  ASSERT_EQ(WithPath(*source, CN_SAVE, TempPath("in.tnv")).result, 1);
  const Contents all = ContainerContents(*source);
  Value path = Value::String(TempPath("in.tnv").string());

  // Both functions take the number of the step to refuse, so one loop serves allocations and
  // reads.
  for (auto inject : {refhost_fail_allocation, refhost_fail_read}) {
    bool loaded = false;
    // k rises until it lies beyond the last step of a load, which then succeeds and ends the loop.
    // The bound of 200 only stops a load that never succeeds, and the check after the loop reports
    // that.
    for (int64_t k = 1; k < 200 && !loaded; ++k) {
      // Counted before the Container exists, so the comparison after its destruction covers the
      // Container's values as well as those of the load.
      const int64_t live_before = refhost_live_total();
      // Made before the injection is armed, so that its own allocations do not use up the count.
      auto c = Make({});
      refhost_reset_counters();
      inject(k);
      const Call call = value_files::Member(*c, CN_LOAD, {&path});
      // Reset again before the contents are read: reading them makes copies, and in the pass that
      // succeeds the injected failure has not been reached yet.
      refhost_reset_counters();
      loaded = call.result == 1;
      const Contents got = ContainerContents(*c);
      if (loaded) {
        EXPECT_EQ(got, all);
      } else {
        // Must stop the test on failure, because the next line steps that many entries into all.
        ASSERT_LE(got.size(), all.size()) << "step " << k;
        EXPECT_EQ(got, Contents(all.begin(), all.begin() + static_cast<long>(got.size()))) << "step " << k;
      }
      EXPECT_EQ(call.error_code, kUntouched) << "step " << k;
      EXPECT_EQ(refhost_live(REFHOST_FILE), 0) << "step " << k;
      // The Container goes before the last count, which would otherwise include the values it
      // rightly kept.
      c.reset();
      EXPECT_EQ(refhost_live_total(), live_before) << "step " << k;
    }
    EXPECT_TRUE(loaded);
  }
}

}  // namespace
