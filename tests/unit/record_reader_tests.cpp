// The reader with an observer: a listing makes no value and hands over only
// the elements asked for; an observer can stop a read; a load with an
// observer takes what a load without one takes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "files/record_reader.h"
#include "files/record_stream.h"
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

}  // namespace
