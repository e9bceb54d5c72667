// The Map through MapCallback: keys, copies, the argument tests, the key list,
// the table size, many keys, and refused allocations.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"

namespace {

using test::Args;
using test::Call;
using test::kUntouched;
using test::Module;
using test::Value;

// Drives one fresh Map per test through the module's numbered members and checks the result, the
// error code and the state left behind. Set and Remove answer 1 or 0 directly, while the reading
// members answer a handle to a host value that the caller has to release. LookupNumber, Has, Count
// and Keys fetch, convert and release in one step, so tests can call them freely; a test that
// calls WithKey or Get itself must release the result. map_ is the state the helpers share: it is
// made after the base fixture is set up and dropped before the base is torn down.
class MapTest : public test::HostTest {
 protected:
  void SetUp() override {
    test::HostTest::SetUp();
    map_ = std::make_unique<test::Object>(Module().map);
  }
  void TearDown() override {
    // The Map goes before the base TearDown because the base checks for values still held; entries
    // alive at that point would count as leaks.
    map_.reset();
    test::HostTest::TearDown();
  }

  Call Set(const std::string& key, const Value& value) {
    Value k = Value::String(key);
    Args args{&k, &value};
    return map_->Do(MAP_SET, args);
  }
  Call SetNumber(const std::string& key, double x) { return Set(key, Value::Number(x)); }
  Call Remove(const std::string& key) { return WithKey(OP_CALL, MAP_REMOVE, key); }
  // Goes through Invoke rather than Do or Get so that the operation is a parameter: Remove passes
  // OP_CALL, the reading members OP_GET. The Call comes back unexamined, and for OP_GET its result
  // still has to be released.
  Call WithKey(int32_t operation, int32_t member, const std::string& key) {
    Value k = Value::String(key);
    Args args{&k};
    return test::Invoke(Module().map, map_->instance(), operation, member, args);
  }

  // MAP_LOOKUP of a key holding a number: that number (a lookup answers the
  // number 0 for an absent key too).
  double LookupNumber(const std::string& key) {
    Call call = WithKey(OP_GET, MAP_LOOKUP, key);
    EXPECT_EQ(call.error_code, kUntouched);
    const double x = test::ResultNumber(call.result);
    test::Release(call.result);
    return x;
  }
  bool Has(const std::string& key) {
    Call call = WithKey(OP_GET, MAP_HAS, key);
    EXPECT_EQ(call.error_code, kUntouched);
    const double x = test::ResultNumber(call.result);
    test::Release(call.result);
    // The answer must be exactly 0 or 1; another number fails here instead of passing as false
    // through the comparison below.
    EXPECT_TRUE(x == 0 || x == 1);
    return x == 1;
  }
  int Count() {
    Args none;
    Call call = map_->Get(MAP_COUNT, none);
    const int count = static_cast<int>(test::ResultNumber(call.result));
    test::Release(call.result);
    return count;
  }
  std::vector<std::string> Keys() {
    Args none;
    Call call = map_->Get(MAP_KEYS, none);
    // An ASSERT_ macro returns without a value and cannot stand in a function that returns a
    // vector, so the failure is recorded here and the next line leaves by hand.
    EXPECT_NE(call.result, 0);
    if (call.result == 0) return {};
    const ScriptValue& keys = test::ResultValue(call.result);
    EXPECT_EQ(keys.matrix.rows, 1);
    // The texts are copied out before the release, because keys refers into the result and must
    // not be used after it.
    std::vector<std::string> out = test::StringsOf(keys);
    test::Release(call.result);
    return out;
  }
  // Takes a double so that fractions, negative numbers, NaN and sizes beyond 32 bits can be passed
  // as they are.
  Call InitHash(double buckets) {
    Value b = Value::Number(buckets);
    Args args{&b};
    return map_->Do(MAP_INIT_HASH, args);
  }

  // A pointer, so that SetUp and TearDown decide when the Map begins and ends rather than the
  // fixture's constructor and destructor.
  std::unique_ptr<test::Object> map_;
};

TEST_F(MapTest, StoresLooksUpAndRemovesCopiesUnderKeys) {
  EXPECT_EQ(Count(), 0);
  Call set = SetNumber("one", 1);
  EXPECT_EQ(set.result, 1);
  EXPECT_EQ(set.error_code, kUntouched);
  // One element is null, and the lookup below must give it back as null, so copying has to keep
  // elements without a buffer.
  EXPECT_EQ(Set("text", Value::Strings(2, 1, {"a", Value::NullString()})).result, 1);
  EXPECT_EQ(Set("complex", Value::Complex(1, 2, {{1, 2}, {3, 4}})).result, 1);
  EXPECT_EQ(Count(), 3);

  EXPECT_EQ(LookupNumber("one"), 1.0);
  Call text = WithKey(OP_GET, MAP_LOOKUP, "text");
  EXPECT_EQ(test::StringsOf(test::ResultValue(text.result)), (std::vector<std::string>{"a", Value::NullString()}));
  test::Release(text.result);
  Call complex = WithKey(OP_GET, MAP_LOOKUP, "complex");
  EXPECT_EQ(test::Complexes(test::ResultValue(complex.result)),
            (std::vector<std::pair<double, double>>{{1, 2}, {3, 4}}));
  test::Release(complex.result);

  Call removed = Remove("text");
  EXPECT_EQ(removed.result, 1);
  EXPECT_EQ(removed.error_code, kUntouched);
  EXPECT_FALSE(Has("text"));
  EXPECT_EQ(Count(), 2);
  // Removing a key that is gone is no error: the result is 0 and the error code stays unwritten.
  Call absent = Remove("text");
  EXPECT_EQ(absent.result, 0);
  EXPECT_EQ(absent.error_code, kUntouched);
}

TEST_F(MapTest, AnAbsentKeyLooksLikeAStoredZeroButHasTellsThemApart) {
  EXPECT_EQ(LookupNumber("anything"), 0.0) << "empty map";
  EXPECT_FALSE(Has("anything"));
  SetNumber("zero", 0);
  EXPECT_EQ(LookupNumber("zero"), 0.0);
  EXPECT_EQ(LookupNumber("absent"), 0.0);
  // Both lookups above answered 0, so presence has to be asked with MAP_HAS and cannot be read
  // from the value.
  EXPECT_TRUE(Has("zero"));
  EXPECT_FALSE(Has("absent"));
}

// Each key differs from another by one property: case, a trailing space, no characters at all, a
// non-ASCII letter, or length. A count of 6 shows that none were folded together.
TEST_F(MapTest, KeysAreWholeTextsCaseAndAllIncludingTheEmptyText) {
  SetNumber("Key", 1);
  SetNumber("key", 2);
  SetNumber("key ", 3);
  SetNumber("", 4);
  SetNumber("k\xc3\xa9y", 5);
  SetNumber("a key of more than eleven code units", 6);
  EXPECT_EQ(Count(), 6);
  EXPECT_EQ(LookupNumber("Key"), 1.0);
  EXPECT_EQ(LookupNumber("key"), 2.0);
  EXPECT_EQ(LookupNumber("key "), 3.0);
  EXPECT_EQ(LookupNumber(""), 4.0);
  EXPECT_EQ(LookupNumber("k\xc3\xa9y"), 5.0);
  EXPECT_EQ(LookupNumber("a key of more than eleven code units"), 6.0);
  EXPECT_FALSE(Has("KEY"));
  // The stored key has 36 code units and this one is its first 35, so a comparison that stopped
  // early would wrongly find it.
  EXPECT_FALSE(Has("a key of more than eleven code unit"));
}

// Keys on either side of the length that an entry holds itself, some ending
// in U+FFFF, kept apart from their prefixes through removals and moves.
TEST_F(MapTest, KeysOfEveryLengthAroundTheInlineLimit) {
  const std::string text = "abcdefghijklmn";
  std::vector<std::string> keys;
  // Gives 15 keys of 0 to 14 letters, each a prefix of the next. The three added below end in
  // U+FFFF and are 11, 12 and 13 code units long, which makes 18 in all.
  for (size_t length = 0; length <= text.size(); ++length) keys.push_back(text.substr(0, length));
  for (size_t length : {size_t{10}, size_t{11}, size_t{12}}) keys.push_back(text.substr(0, length) + "\xef\xbf\xbf");
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(SetNumber(keys[i], static_cast<double>(i)).result, 1) << i;
  EXPECT_EQ(Keys(), keys);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(LookupNumber(keys[i]), static_cast<double>(i)) << keys[i];

  // Every other key removed: the last entry moves into each gap.
  std::vector<std::string> left;
  // Indexes 0, 2 and so on to 16 are removed, 9 of the 18, and the odd ones stay with their index
  // as value.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % 2 == 0) ASSERT_EQ(Remove(keys[i]).result, 1) << keys[i];
    else left.push_back(keys[i]);
  }
  EXPECT_EQ(Count(), static_cast<int>(left.size()));
  std::vector<std::string> listed = Keys();
  // The moves change the listing order, so both lists are sorted and only the set of keys is
  // compared.
  std::sort(listed.begin(), listed.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(listed, left);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(Has(keys[i]), i % 2 == 1) << keys[i];
    if (i % 2 == 1) {
      EXPECT_EQ(LookupNumber(keys[i]), static_cast<double>(i)) << keys[i];
    }
  }
}

TEST_F(MapTest, SettingAKeyAgainReplacesItsValue) {
  SetNumber("k", 1);
  EXPECT_EQ(Set("k", Value::Strings(1, 1, {"second"})).result, 1);
  EXPECT_EQ(Count(), 1);
  Call call = WithKey(OP_GET, MAP_LOOKUP, "k");
  EXPECT_EQ(test::StringsOf(test::ResultValue(call.result)), (std::vector<std::string>{"second"}));
  test::Release(call.result);  // the fixture checks that the first value was released
}

// A null element is not the empty text, which is a valid key. Set and remove answer 0, lookup and
// has answer the number 0, none reports an error, and the entry already there stays.
TEST_F(MapTest, AKeyElementWithoutABufferHasNoText) {
  SetNumber("k", 1);
  Value null_key = Value::Strings(1, 1, {Value::NullString()});
  Value v = Value::Number(2);
  Args set{&null_key, &v};
  Call stored = map_->Do(MAP_SET, set);
  EXPECT_EQ(stored.result, 0);
  EXPECT_EQ(stored.error_code, kUntouched);
  Args key{&null_key};
  for (int32_t member : {MAP_LOOKUP, MAP_HAS}) {
    Call call = map_->Get(member, key);
    EXPECT_EQ(call.error_code, kUntouched);
    EXPECT_EQ(test::ResultNumber(call.result), 0.0) << "member " << member;
    test::Release(call.result);
  }
  Call removed = map_->Do(MAP_REMOVE, key);
  EXPECT_EQ(removed.result, 0);
  EXPECT_EQ(removed.error_code, kUntouched);
  EXPECT_EQ(Count(), 1);
}

TEST_F(MapTest, LookupIsACopyUnaffectedByLaterChanges) {
  Set("k", Value::Strings(1, 1, {"first"}));
  Call held = WithKey(OP_GET, MAP_LOOKUP, "k");
  ASSERT_NE(held.result, 0);
  // Replacing and then removing the entry would change or free the held value if the lookup had
  // handed out the Map's own storage.
  Set("k", Value::Strings(1, 1, {"second"}));
  Remove("k");
  EXPECT_EQ(test::StringsOf(test::ResultValue(held.result)), (std::vector<std::string>{"first"}));
  test::Release(held.result);
}

TEST_F(MapTest, ArgumentTestsReportTheFirstFailureInOrder) {
  Value key = Value::String("k");
  Value keys = Value::Strings(1, 2, {"k", "l"});
  Value no_keys = Value::Strings(0, 0, {});
  Value number = Value::Number(8);
  Value numbers = Value::Real(1, 2, {8, 9});
  Value other = Value::OtherType(300);
  // The operation is stored with the member because the call goes straight to Invoke. The args
  // point at the values above, which outlive the table.
  struct Case {
    int32_t operation;
    int32_t member;
    std::vector<const Value*> args;
    int32_t code;
    const char* what;
  };
  // The argument count is tested first, so two valid keys still give ERR_ARG_COUNT. For set, the
  // key is tested fully before the value: a 1x2 key with a value of another type gives
  // ERR_ARG_SIZE, where testing the value first would give ERR_ARG_TYPE.
  const Case cases[] = {
      {OP_GET, MAP_LOOKUP, {}, ERR_ARG_COUNT, "lookup without arguments"},
      {OP_GET, MAP_LOOKUP, {&key, &key}, ERR_ARG_COUNT, "lookup with two valid keys"},
      {OP_GET, MAP_LOOKUP, {&number}, ERR_ARG_TYPE, "lookup of a number"},
      {OP_GET, MAP_LOOKUP, {&keys}, ERR_ARG_SIZE, "lookup of a 1x2 string"},
      {OP_GET, MAP_LOOKUP, {&no_keys}, ERR_ARG_SIZE, "lookup of a string without elements"},
      {OP_GET, MAP_COUNT, {&key}, ERR_ARG_COUNT, "count with an argument"},
      {OP_GET, MAP_KEYS, {&key}, ERR_ARG_COUNT, "keys with an argument"},
      {OP_GET, MAP_HAS, {&key, &key}, ERR_ARG_COUNT, "has with two"},
      {OP_GET, MAP_HAS, {&other}, ERR_ARG_TYPE, "has of another type code"},
      {OP_GET, MAP_HAS, {&keys}, ERR_ARG_SIZE, "has of a 1x2 string"},
      {OP_CALL, MAP_SET, {&key}, ERR_ARG_COUNT, "set with one"},
      {OP_CALL, MAP_SET, {&key, &number, &number}, ERR_ARG_COUNT, "set with three"},
      {OP_CALL, MAP_SET, {&number, &other}, ERR_ARG_TYPE, "set: the key's type first"},
      {OP_CALL, MAP_SET, {&keys, &other}, ERR_ARG_SIZE, "set: the key's size before the value"},
      {OP_CALL, MAP_SET, {&key, &other}, ERR_ARG_TYPE, "set of another type code"},
      {OP_CALL, MAP_REMOVE, {}, ERR_ARG_COUNT, "remove without arguments"},
      {OP_CALL, MAP_REMOVE, {&number}, ERR_ARG_TYPE, "remove of a number"},
      {OP_CALL, MAP_REMOVE, {&keys}, ERR_ARG_SIZE, "remove of a 1x2 string"},
      {OP_CALL, MAP_INIT_HASH, {&number, &number}, ERR_ARG_COUNT, "table size with two"},
      {OP_CALL, MAP_INIT_HASH, {&key}, ERR_ARG_TYPE, "table size of a string"},
      {OP_CALL, MAP_INIT_HASH, {&numbers}, ERR_ARG_SIZE, "table size of a 1x2 real"},
  };
  // One entry is in place so that each refused call can be shown to leave both the key list and
  // the value alone.
  SetNumber("k", 1);
  for (const Case& c : cases) {
    Args args;
    for (const Value* v : c.args) args.Add(*v);
    Call call = test::Invoke(Module().map, map_->instance(), c.operation, c.member, args);
    EXPECT_EQ(call.result, 0) << c.what;
    EXPECT_EQ(call.error_code, c.code) << c.what;
    EXPECT_EQ(Keys(), (std::vector<std::string>{"k"})) << c.what;
    EXPECT_EQ(LookupNumber("k"), 1.0) << c.what;
  }
}

TEST_F(MapTest, KeysListsTheEntriesInInsertionOrderOrTheEmptyText) {
  Args none;
  Call empty = map_->Get(MAP_KEYS, none);
  ASSERT_NE(empty.result, 0);
  const ScriptValue& text = test::ResultValue(empty.result);
  // A Map whose one key is the empty text lists the same way, so Count is what tells it from an
  // empty Map.
  EXPECT_EQ(text.matrix.count, 1) << "the empty text, not a matrix without elements";
  EXPECT_EQ(test::StringsOf(text), (std::vector<std::string>{""}));
  test::Release(empty.result);

  SetNumber("first", 1);
  SetNumber("second", 2);
  SetNumber("a third key, longer", 3);
  SetNumber("fourth", 4);
  SetNumber("second", 22);  // replacing keeps the place
  EXPECT_EQ(Keys(), (std::vector<std::string>{"first", "second", "a third key, longer", "fourth"}));
  Remove("first");  // the last entry takes the removed one's place
  EXPECT_EQ(Keys(), (std::vector<std::string>{"fourth", "second", "a third key, longer"}));
  SetNumber("fifth", 5);  // takes the place the moved entry had
  EXPECT_EQ(Keys(), (std::vector<std::string>{"fourth", "second", "a third key, longer", "fifth"}));
  EXPECT_EQ(LookupNumber("fourth"), 4.0);
  EXPECT_EQ(LookupNumber("fifth"), 5.0);
}

// The record, the matrix and each key's string are refused in turn: nothing
// is left, and only the record's refusal reports ERR_NO_MEMORY.
TEST_F(MapTest, KeysRefusedAtAnyAllocationLeavesNothing) {
  SetNumber("alpha", 1);
  SetNumber("a longer key named beta", 2);
  SetNumber("gamma", 3);
  Args none;
  const int64_t allocations = 2 + 3;
  // Runs one step past the 5 allocations: at k = 6 the refusal is never reached and the call must
  // succeed, which proves that the count is complete.
  for (int64_t k = 1; k <= allocations + 1; ++k) {
    const int64_t live_before = refhost_live_total();
    refhost_fail_allocation(k);
    Call call = map_->Get(MAP_KEYS, none);
    // Disarms the refusal before anything else runs; at k = 6 it is still pending and would hit a
    // later allocation.
    refhost_fail_allocation(0);
    if (k <= allocations) {
      EXPECT_EQ(call.result, 0) << "allocation " << k;
      EXPECT_EQ(call.error_code, k == 1 ? ERR_NO_MEMORY : kUntouched) << "allocation " << k;
      EXPECT_EQ(refhost_live_total(), live_before) << "allocation " << k;
      continue;
    }
    ASSERT_NE(call.result, 0);
    EXPECT_EQ(call.error_code, kUntouched);
    EXPECT_EQ(test::StringsOf(test::ResultValue(call.result)),
              (std::vector<std::string>{"alpha", "a longer key named beta", "gamma"}));
    test::Release(call.result);
  }
}

TEST_F(MapTest, SetRefusedAtAnyAllocationLeavesTheMapAsItWas) {
  SetNumber("kept", 1);
  Value existing = Value::String("kept");
  Value fresh = Value::String("new");
  Value v = Value::Strings(1, 2, {"x", "y"});
  const int64_t allocations = 4;  // record, storage, two strings
  // The new key goes first, and its last round, k = 5, stores it. That is why "new" must be absent
  // during the refusals of the first pass and present during those of the second.
  for (const Value* key : {&fresh, &existing}) {
    Args args{key, &v};
    for (int64_t k = 1; k <= allocations + 1; ++k) {
      const int64_t live_before = refhost_live_total();
      refhost_fail_allocation(k);
      Call call = map_->Do(MAP_SET, args);
      refhost_fail_allocation(0);
      EXPECT_EQ(call.error_code, kUntouched);
      if (k <= allocations) {
        EXPECT_EQ(call.result, 0) << "allocation " << k;
        EXPECT_EQ(refhost_live_total(), live_before) << "allocation " << k;
        // For the existing key this shows that the old value is given up only once the new copy is
        // complete.
        EXPECT_EQ(LookupNumber("kept"), 1.0) << "allocation " << k;
        EXPECT_EQ(Has("new"), key == &existing) << "allocation " << k;
      } else {
        EXPECT_EQ(call.result, 1);
      }
    }
  }
  EXPECT_EQ(Keys(), (std::vector<std::string>{"kept", "new"}));
}

TEST_F(MapTest, LookupRefusedAtAnyAllocationAnswersTheNumberZero) {
  Set("k", Value::Strings(1, 1, {"v"}));
  Value key = Value::String("k");
  Args args{&key};
  const int64_t allocations = 3;  // record, storage, one string
  for (int64_t k = 1; k <= allocations + 1; ++k) {
    refhost_fail_allocation(k);
    Call call = map_->Get(MAP_LOOKUP, args);
    refhost_fail_allocation(0);
    EXPECT_EQ(call.error_code, kUntouched);
    // A refused copy still yields a result, the number 0, which has to be released like a real
    // one. Has tells it from a stored zero.
    ASSERT_NE(call.result, 0);
    if (k <= allocations) {
      EXPECT_EQ(test::ResultNumber(call.result), 0.0) << "allocation " << k;
    } else {
      EXPECT_EQ(test::StringsOf(test::ResultValue(call.result)), (std::vector<std::string>{"v"}));
    }
    test::Release(call.result);
  }
  EXPECT_TRUE(Has("k"));
}

// The table size is a hint: any number is brought into range and the
// entries stay.
TEST_F(MapTest, InitHashKeepsTheEntriesWhateverTheSize) {
  for (int i = 0; i < 50; ++i) SetNumber("key" + std::to_string(i), i);
  // The sizes are applied to the same Map in turn, so each call starts from the table the previous
  // one left. They include fewer buckets than the 50 entries, a fraction, negatives, NaN and
  // values beyond 32 bits.
  for (double buckets : {1000.0, 0.0, 4294967295.0, 1.0, -1.0, 2.9, 1e30, -1e30,
                         std::numeric_limits<double>::quiet_NaN(), 64.0}) {
    Call call = InitHash(buckets);
    EXPECT_EQ(call.result, 1) << buckets;
    EXPECT_EQ(call.error_code, kUntouched) << buckets;
    EXPECT_EQ(Count(), 50) << buckets;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(LookupNumber("key" + std::to_string(i)), i) << buckets;
    EXPECT_FALSE(Has("key50")) << buckets;
  }
  // The last hint was 64, so going on to 200 entries shows that the hint does not cap the Map.
  for (int i = 50; i < 200; ++i) SetNumber("key" + std::to_string(i), i);
  EXPECT_EQ(Count(), 200);
  EXPECT_EQ(LookupNumber("key199"), 199.0);
}

// With no entries to carry over, the smallest and the largest 32-bit size must both leave a table
// that can take a first key.
TEST_F(MapTest, InitHashOnAnEmptyMap) {
  EXPECT_EQ(InitHash(0).result, 1);
  EXPECT_EQ(InitHash(4294967295.0).result, 1);
  SetNumber("k", 1);
  EXPECT_EQ(LookupNumber("k"), 1.0);
}

// Many keys, short ones in the entries and long ones stored apart, through
// growth, removal of most of them (with the long keys compacted) and reuse.
TEST_F(MapTest, AHundredThousandKeys) {
  constexpr int kKeys = 100000;
  // Every third key is long, at least 20 code units, and the others have at most 6. So 0 gives "a
  // long key, number 0" and 1 gives "k1".
  auto key_of = [](int i) {
    return (i % 3 == 0 ? std::string("a long key, number ") : std::string("k")) + std::to_string(i);
  };
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(SetNumber(key_of(i), i).result, 1) << i;
  EXPECT_EQ(Count(), kKeys);
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(LookupNumber(key_of(i)), i) << i;
  EXPECT_FALSE(Has("k100000"));
  // 1 is stored as "k1", so its long form must be absent.
  EXPECT_FALSE(Has("a long key, number 1"));

  std::vector<std::string> keys = Keys();
  ASSERT_EQ(keys.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(keys.front(), key_of(0));
  EXPECT_EQ(keys.back(), key_of(kKeys - 1));
  // The right length with the right ends could still hide a repeated key and a lost one; the set
  // rules that out.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), static_cast<size_t>(kKeys));

  // In a scrambled order, so that entries move from all over the table.
  auto scrambled = [](int j) { return static_cast<int>((static_cast<int64_t>(j) * 7919) % kKeys); };
  for (int j = 0; j < kKeys; ++j) {
    const int i = scrambled(j);
    // Keeps the indexes that leave 1 when divided by 4, a quarter of them, hence the 25000
    // expected below.
    if (i % 4 == 1) continue;
    ASSERT_EQ(Remove(key_of(i)).result, 1) << i;
  }
  EXPECT_EQ(Count(), kKeys / 4);
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(Has(key_of(i)), i % 4 == 1) << i;
  // Puts back the multiples of 4 with negated values, so a lookup that found a leftover of the
  // removed entry would show the wrong sign.
  for (int i = 0; i < kKeys; i += 4) ASSERT_EQ(SetNumber(key_of(i), -i).result, 1) << i;
  for (int i = 0; i < kKeys; ++i) {
    if (i % 4 > 1) continue;
    ASSERT_EQ(LookupNumber(key_of(i)), i % 4 == 1 ? i : -i) << i;
  }
  for (int j = 0; j < kKeys; ++j) {
    const int i = scrambled(j);
    if (i % 4 > 1) continue;
    ASSERT_EQ(Remove(key_of(i)).result, 1) << i;
  }
  EXPECT_EQ(Count(), 0);
  // A Map emptied by removals must still accept a key, and must list that key alone.
  EXPECT_EQ(SetNumber("again", 1).result, 1);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"again"}));
}

}  // namespace
