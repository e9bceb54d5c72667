// The reader with an observer: a listing makes no value and hands over only
// the elements asked for; an observer can stop a read; a load with an
// observer takes what a load without one takes; a Map read tells each value
// that replaces another, as a map of every key would.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files/record_reader.h"
#include "files/record_stream.h"
#include "files/tags.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"
#include "tests/unit/stream_files.h"
#include "values/value.h"

namespace {

using stream_files::Bytes;
using stream_files::Concat;
using test::Hex;

class RecordReader : public stream_files::StreamTest {
 protected:
  int Read(const Bytes& bytes, ReadAs as, ValueTaker* taker, ReadObserver* observer) {
    FileOwner file(Reading(bytes));
    ByteSource source(file.get(), bytes.size());
    return ReadRecords(source, as, taker, observer);
  }
};

// A real 1 x n record of the values 0, 1, 2, ...
Bytes RealRecord(uint32_t n) {
  Bytes body(8 + 8 * size_t{n});
  StoreU32(body.data(), 1);
  StoreU32(body.data() + 4, n);
  for (uint32_t i = 0; i < n; ++i) {
    const double x = i;
    std::memcpy(body.data() + 8 + 8 * size_t{i}, &x, 8);
  }
  Bytes head = Hex("04 FF FF FF");
  head.resize(head.size() + 4);
  StoreU32(head.data() + 4, static_cast<uint32_t>(body.size()));
  return Concat({head, body});
}

const Bytes kHeader = Hex("FF 31 23 02 03 00");
const Bytes kEnd = Hex("1A 00");

class Elements final : public ReadObserver {
 public:
  explicit Elements(uint64_t wanted) : wanted_(wanted) {}
  ElementWish Matrix(const RecordHead&, uint32_t, uint32_t) override { return {wanted_, 0}; }
  void NumberElements(uint64_t first, const unsigned char* bytes, size_t n) override {
    for (size_t i = 0; i < n; ++i) {
      double x = 0;
      std::memcpy(&x, bytes + 8 * i, 8);
      handed.push_back(x);
      EXPECT_EQ(first + i, handed.size() - 1);
    }
  }
  void MatrixEnd(const RecordHead&, uint64_t body_bytes, const ScriptValue* value) override {
    body = body_bytes;
    EXPECT_EQ(value, nullptr) << "a listing makes no value";
  }
  std::vector<double> handed;
  uint64_t body = 0;

 private:
  uint64_t wanted_;
};

TEST_F(RecordReader, AListingHandsOverOnlyTheElementsAskedForAndMakesNoValue) {
  const uint32_t n = 200000;  // 1.6 MB of elements
  const Bytes file = Concat({kHeader, RealRecord(n), kEnd});
  for (uint64_t wanted : {uint64_t{0}, uint64_t{3}, uint64_t{1000}}) {
    refhost_reset_counters();
    Elements elements(wanted);
    EXPECT_EQ(Read(file, ReadAs::kListing, nullptr, &elements), 1);
    ASSERT_EQ(elements.handed.size(), wanted);
    for (size_t i = 0; i < elements.handed.size(); ++i) EXPECT_EQ(elements.handed[i], static_cast<double>(i));
    EXPECT_EQ(elements.body, 8 + 8 * uint64_t{n});
    EXPECT_LT(refhost_largest_allocation(), size_t{64} << 10) << "nothing of the value's size is allocated";
  }
}

// Stops before the second record: the read answers 0 and reports no stop.
class StopAfterOne final : public ReadObserver {
 public:
  bool Continue() override { return values == 0; }
  void MatrixEnd(const RecordHead&, uint64_t, const ScriptValue*) override { ++values; }
  void Stopped(const ReadStop&) override { ADD_FAILURE() << "a read the observer stops is not damaged"; }
  int values = 0;
};

class Count final : public ValueTaker {
 public:
  bool Take(ScriptValue* record, TnStringView) override {
    ++taken;
    ValueFree(record);
    return true;
  }
  int taken = 0;
};

TEST_F(RecordReader, AnObserverStopsTheReadBeforeTheNextRecord) {
  const Bytes file = Concat({kHeader, RealRecord(1), RealRecord(2), kEnd});
  StopAfterOne stop;
  Count count;
  EXPECT_EQ(Read(file, ReadAs::kContainer, &count, &stop), 0);
  EXPECT_EQ(stop.values, 1);
  EXPECT_EQ(count.taken, 1);
}

// An observer that reports everything changes nothing of what a load takes,
// on every version and kind of record.
class Everything final : public ReadObserver {
 public:
  ElementWish Matrix(const RecordHead&, uint32_t, uint32_t) override { return {8, 64}; }
  void Event(const ReadEvent&) override { ++events; }
  int events = 0;
};

TEST_F(RecordReader, AnObserverChangesNothingALoadTakes) {
  const Bytes map = Hex(
      "FF 31 23 02 03 00 72 02 01 61 05 10 01 00 00 00 01 00 00 00 04 00 00 00 68 00 69 00 "
      "72 02 01 62 A1 0C 01 00 00 00 01 00 00 00 00 00 00 00 FF 2C 01 01 00 "
      "06 18 01 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 1A 00");
  for (ReadAs as : {ReadAs::kContainer, ReadAs::kMap}) {
    Count plain;
    Count observed;
    Everything everything;
    EXPECT_EQ(Read(map, as, &plain, nullptr), Read(map, as, &observed, &everything));
    EXPECT_EQ(plain.taken, observed.taken);
    EXPECT_EQ(everything.events, as == ReadAs::kMap ? 2 : 1);  // tag 161 in a Map; the unknown tag 300
  }
}

// Compares each replaced value a Map read tells of with what a std::map of
// every key gives, value by value.
class Replacements final : public ReadObserver {
 public:
  void Name(const RecordHead&, uint64_t, std::string_view, TnStringView key) override { key_ = TnString(key); }
  void MatrixEnd(const RecordHead& head, uint64_t, const ScriptValue*) override {
    auto [at, added] = latest_.try_emplace(key_, head.offset);
    expected_ = added ? 0 : std::exchange(at->second, head.offset);
    if (!added) ++replaced;
  }
  void Event(const ReadEvent& event) override {
    ASSERT_EQ(event.kind, ReadEvent::kValueReplaced);
    EXPECT_EQ(TnString(event.key), key_);
    EXPECT_EQ(event.other_offset, expected_) << "at offset " << event.offset;
    expected_ = 0;
    ++told;
  }
  size_t replaced = 0;
  size_t told = 0;

 private:
  TnString key_;
  std::map<TnString, uint64_t> latest_;
  uint64_t expected_ = 0;
};

TEST_F(RecordReader, AMapReadTellsEachValueThatReplacesAnotherUnderItsKey) {
  // Keys alike in their first units, their length or their bytes; more than
  // the first index holds; a key longer than a block of the reader's.
  std::vector<std::string> keys = {"", "a", "ab", "b", "\xC3\xA9", "\xC3\xA8", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                   "\xF0\x9F\x98\x81", std::string(200, 'x'), std::string(201, 'x'),
                                   std::string(3 << 20, 'y'), std::string(3 << 20, 'y') + "z"};
  for (int i = 0; i < 3000; ++i) keys.push_back("key" + std::to_string(i));
  std::vector<const std::string*> order;
  for (const std::string& key : keys) order.push_back(&key);
  for (size_t i = 0; i < keys.size(); i += 3) order.push_back(&keys[i]);
  for (size_t i = keys.size(); i-- > 0;) order.push_back(&keys[i]);
  const Bytes value = RealRecord(1);
  const Bytes file = Written([&](x_file* out) {
    ByteSink sink(out);
    FileHeaderPut(sink);
    for (const std::string* key : order) {
      EXPECT_TRUE(NamePut(sink, test::Text(*key).c_str()));
      sink.Bytes(value.data(), value.size());
    }
    RecordHeadPut(sink, TAG_END, 0);
    return sink.Flush() ? 1 : 0;
  });
  for (const bool load : {true, false}) {
    SCOPED_TRACE(load ? "a load" : "a listing");
    Count count;
    Replacements replacements;
    EXPECT_EQ(Read(file, ReadAs::kMap, load ? &count : nullptr, &replacements), 1);
    EXPECT_EQ(replacements.replaced, order.size() - keys.size());
    EXPECT_EQ(replacements.told, replacements.replaced);
  }
}

}  // namespace
