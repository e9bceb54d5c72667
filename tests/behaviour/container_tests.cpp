// The Container through CnCallback: creation, the members, their argument
// tests, index conversion, empty slots and refused allocations.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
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

// NaN and infinity have no int32 value, and converting them in C++ is undefined. The index tests
// pass them to see that they are sorted out before a conversion.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A Container and a readable view of what it holds.
class ContainerTest : public test::HostTest {
 protected:
  // A Container holding copies of values.
  static std::unique_ptr<test::Object> Make(std::initializer_list<const Value*> values) {
    Args args(values);
    return std::make_unique<test::Object>(Module().container, args);
  }

  // The answer to CN_COUNT is a value that belongs to the caller, so the number is copied out
  // before the release.
  static int Count(test::Object& c) {
    Args none;
    const int64_t result = c.Get(CN_COUNT, none).result;
    const int count = static_cast<int>(test::ResultNumber(result));
    test::Release(result);
    return count;
  }

  // Element 1 of each slot (a number; null for an empty slot), by CN_ITEM.
  static std::vector<std::optional<double>> Numbers(test::Object& c) {
    // Goes through the members as a script would, one CN_ITEM per slot, so it needs no access to
    // the Container's inside. It fits only slots that are empty or hold numbers; tests with
    // strings read their items directly.
    std::vector<std::optional<double>> out;
    const int count = Count(c);
    for (int i = 1; i <= count; ++i) {
      const int64_t item = Item(c, i).result;
      // The index is within the count here, so a 0 can only mean an empty slot. There is nothing
      // to release in that case.
      if (item == 0) {
        out.push_back(std::nullopt);
        continue;
      }
      out.push_back(test::ResultNumber(item));
      test::Release(item);
    }
    return out;
  }

  // The index is a double so that tests can pass fractions, NaN and values beyond int32. A result
  // other than 0 is a copy that the caller must release.
  static Call Item(test::Object& c, double index) {
    Value i = Value::Number(index);
    Args args{&i};
    return c.Get(CN_ITEM, args);
  }
  // For the members that take an index and then a value, CN_SET and CN_INSERT.
  static Call Do(test::Object& c, int32_t member, double index, const Value& value) {
    Value i = Value::Number(index);
    Args args{&i, &value};
    return c.Do(member, args);
  }
  // Hands back the whole Call, so a test can tell an index out of range, 0 with the code
  // untouched, from a failed argument test.
  static Call Remove(test::Object& c, double index) {
    Value i = Value::Number(index);
    Args args{&i};
    return c.Do(CN_REMOVE, args);
  }
};

using Slots = std::vector<std::optional<double>>;

TEST_F(ContainerTest, CreateHoldsCopiesOfItsArgumentsInOrder) {
  auto empty = Make({});
  EXPECT_EQ(Count(*empty), 0);

  Value real = Value::Number(1);
  Value strings = Value::Strings(1, 2, {"two", "deux"});
  Value complex = Value::Complex(1, 1, {{3, -3}});
  auto c = Make({&real, &strings, &complex});
  EXPECT_EQ(Count(*c), 3);
  const int64_t second = Item(*c, 2).result;
  // Stops the test before a 0 is read as if it were a value.
  ASSERT_NE(second, 0);
  EXPECT_EQ(test::StringsOf(test::ResultValue(second)), (std::vector<std::string>{"two", "deux"}));
  test::Release(second);
  const int64_t third = Item(*c, 3).result;
  ASSERT_NE(third, 0);
  EXPECT_EQ(test::Complexes(test::ResultValue(third)), (std::vector<std::pair<double, double>>{{3, -3}}));
  test::Release(third);
}

TEST_F(ContainerTest, CreateWithAValueOfAnotherTypeFailsAndKeepsNothing) {
  Value real = Value::Number(1);
  Value other = Value::OtherType(300);
  // The valid value comes first, so its copy already exists when the second argument fails and has
  // to be given back.
  Args args{&real, &other};
  const int64_t live_before = refhost_live_total();
  const size_t handles_before = refhost_live_handles();
  // Called without an Object, since a creation that fails leaves no instance to own. The handle
  // count is checked as well as the live total, so a handle taken for the new Container may not
  // stay behind either.
  Call call = test::Invoke(Module().container, nullptr, OP_CREATE, 0, args);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.error_code, kUntouched);
  EXPECT_EQ(refhost_live_total(), live_before);
  EXPECT_EQ(refhost_live_handles(), handles_before);
}

TEST_F(ContainerTest, CreateRefusedAtAnyAllocationKeepsNothing) {
  Value real = Value::Real(1, 2, {1, 2});
  Value strings = Value::Strings(1, 2, {"a", "b"});
  Args args{&real, &strings};
  const int64_t live_before = refhost_live_total();
  // The real takes a record and its storage. The string array takes the same two and one more for
  // each of its two strings, six in all.
  const int64_t allocations = 2 + 4;  // the real copy, then the string copy with its two strings
  // The seventh pass refuses an allocation that is never asked for, so the creation must succeed.
  // This shows that the number above is exact and that no step was missed.
  for (int64_t k = 1; k <= allocations + 1; ++k) {
    refhost_fail_allocation(k);
    Call call = test::Invoke(Module().container, nullptr, OP_CREATE, 0, args);
    // 0 switches the refusal off again, so that nothing after the call is hit by it.
    refhost_fail_allocation(0);
    EXPECT_EQ(call.error_code, kUntouched);
    if (k <= allocations) {
      EXPECT_EQ(call.result, 0) << "allocation " << k;
      EXPECT_EQ(refhost_live_total(), live_before) << "allocation " << k;
      continue;
    }
    // A successful creation answers with the handle. No Object owns it here, so the test destroys
    // it through the protocol, with the handle as the argument.
    ASSERT_GT(call.result, 0);
    const int handle = static_cast<int>(call.result);
    Value h = Value::Number(handle);
    Args destroy{&h};
    EXPECT_EQ(test::Invoke(Module().container, refhost_instance_for(handle), OP_DESTROY, 0, destroy).result, 1);
  }
}

// Each member's tests in their order: count, then argument 1's type and size,
// then argument 2's type. A failed test writes its code, answers 0 and leaves
// the Container as it was.
TEST_F(ContainerTest, ArgumentTestsReportTheFirstFailureInOrder) {
  // The values are chosen to fail one test each, or two where the order matters: texts has both a
  // wrong type and a wrong size, and as argument 1 it must give the type code.
  Value index = Value::Number(1);
  Value pair = Value::Real(1, 2, {1, 2});
  Value none = Value::Real(0, 0, {});
  Value text = Value::String("1");
  Value texts = Value::Strings(1, 2, {"1", "2"});
  Value complex = Value::Complex(1, 1, {{1, 0}});
  Value other = Value::OtherType(300);
  // Valid as a value of any shape. In the insert cases it makes sure that only argument 1 can be
  // at fault.
  Value matrix = Value::Real(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    int32_t operation;
    int32_t member;
    std::vector<const Value*> args;
    int32_t code;
    const char* what;
  };
  const Case cases[] = {
      {OP_GET, CN_ITEM, {}, ERR_ARG_COUNT, "item without arguments"},
      {OP_GET, CN_ITEM, {&index, &index}, ERR_ARG_COUNT, "item with two valid arguments"},
      {OP_GET, CN_ITEM, {&text}, ERR_ARG_TYPE, "item of a string"},
      {OP_GET, CN_ITEM, {&complex}, ERR_ARG_TYPE, "item of a complex number"},
      {OP_GET, CN_ITEM, {&pair}, ERR_ARG_SIZE, "item of a 1x2 real"},
      {OP_GET, CN_ITEM, {&none}, ERR_ARG_SIZE, "item of a real without elements"},
      {OP_CALL, CN_SET, {&text}, ERR_ARG_COUNT, "set with one string"},
      {OP_CALL, CN_SET, {&index, &index, &index}, ERR_ARG_COUNT, "set with three"},
      {OP_CALL, CN_SET, {&texts, &other}, ERR_ARG_TYPE, "set: argument 1's type first"},
      {OP_CALL, CN_SET, {&pair, &other}, ERR_ARG_SIZE, "set: argument 1's size before argument 2"},
      {OP_CALL, CN_SET, {&index, &other}, ERR_ARG_TYPE, "set of another type code"},
      {OP_CALL, CN_INSERT, {&index}, ERR_ARG_COUNT, "insert with one"},
      {OP_CALL, CN_INSERT, {&text, &matrix}, ERR_ARG_TYPE, "insert at a string"},
      {OP_CALL, CN_INSERT, {&pair, &matrix}, ERR_ARG_SIZE, "insert at a 1x2 real"},
      {OP_CALL, CN_INSERT, {&index, &other}, ERR_ARG_TYPE, "insert of another type code"},
      {OP_CALL, CN_REMOVE, {&index, &index}, ERR_ARG_COUNT, "remove with two"},
      {OP_CALL, CN_REMOVE, {&text}, ERR_ARG_TYPE, "remove at a string"},
      {OP_CALL, CN_REMOVE, {&none}, ERR_ARG_SIZE, "remove at a real without elements"},
  };
  Value one = Value::Number(10);
  Value two = Value::Number(20);
  // One Container serves all cases, so a call that changed it would show up in the comparison
  // right after that case.
  auto c = Make({&one, &two});
  for (const Case& k : cases) {
    Args args;
    for (const Value* v : k.args) args.Add(*v);
    Call call = test::Invoke(Module().container, c->instance(), k.operation, k.member, args);
    EXPECT_EQ(call.result, 0) << k.what;
    EXPECT_EQ(call.error_code, k.code) << k.what;
    EXPECT_EQ(Numbers(*c), (Slots{10, 20})) << k.what;
  }
}

// A script index is truncated toward zero, then counted from 1. Out of range
// (below 1, past the end, NaN, beyond int32) answers 0 without a code.
TEST_F(ContainerTest, IndexesAreTruncatedAndOutOfRangeAnswersZero) {
  Value a = Value::Number(10);
  Value b = Value::Number(20);
  Value c3 = Value::Number(30);
  auto c = Make({&a, &b, &c3});
  struct Case {
    double index;
    std::optional<double> item;
  };
  // 2.9 becomes 2 and finds 20, and 3.999 becomes 3, not 4. Both 0.5 and -0.5 become 0, which is
  // below the first index. 2147483648 is one more than the largest int32.
  const Case cases[] = {
      {1, 10},          {2.9, 20},         {3.999, 30},     {0.5, std::nullopt}, {-0.5, std::nullopt},
      {0, std::nullopt}, {4, std::nullopt}, {-1, std::nullopt}, {kNaN, std::nullopt}, {1e10, std::nullopt},
      {-1e10, std::nullopt}, {kInf, std::nullopt}, {2147483648.0, std::nullopt},
  };
  // Differs from all held values, so a set that wrongly hit a slot would be seen.
  Value replacement = Value::Number(99);
  for (const Case& k : cases) {
    Call item = Item(*c, k.index);
    EXPECT_EQ(item.error_code, kUntouched) << k.index;
    if (k.item) {
      ASSERT_NE(item.result, 0) << k.index;
      EXPECT_EQ(test::ResultNumber(item.result), *k.item) << k.index;
      test::Release(item.result);
      continue;
    }
    EXPECT_EQ(item.result, 0) << k.index;
    // Set and remove are tried only where the item was out of range, because within range they
    // would change the slots the later cases read.
    Call set = Do(*c, CN_SET, k.index, replacement);
    EXPECT_EQ(set.result, 0) << k.index;
    EXPECT_EQ(set.error_code, kUntouched) << k.index;
    Call removed = Remove(*c, k.index);
    EXPECT_EQ(removed.result, 0) << k.index;
    EXPECT_EQ(removed.error_code, kUntouched) << k.index;
    EXPECT_EQ(Numbers(*c), (Slots{10, 20, 30})) << k.index;
  }
}

TEST_F(ContainerTest, CountIgnoresItsArguments) {
  Value a = Value::Number(1);
  auto c = Make({&a, &a});
  // A value of this type fails the argument tests of the other members. Here neither it nor the
  // number of arguments matters.
  Value junk = Value::OtherType(300);
  Args args{&junk, &a, &a};
  Call call = c->Get(CN_COUNT, args);
  EXPECT_EQ(call.error_code, kUntouched);
  EXPECT_EQ(test::ResultNumber(call.result), 2.0);
  test::Release(call.result);
}

TEST_F(ContainerTest, AppendCopiesEachArgumentUntilOneFails) {
  auto c = Make({});
  Args none;
  // Without arguments nothing can fail, so the answer is 1 and the Container stays empty.
  EXPECT_EQ(c->Do(CN_APPEND, none).result, 1);
  EXPECT_EQ(Count(*c), 0);

  Value a = Value::Number(1);
  Value b = Value::Number(2);
  Args two{&a, &b};
  EXPECT_EQ(c->Do(CN_APPEND, two).result, 1);
  Value other = Value::OtherType(300);
  Value d = Value::Number(4);
  // The 1 is appended, the second argument fails, and the 4 is never reached. Unlike a creation,
  // an append does not take back what it already did, so the slots read 1, 2, 1 afterwards.
  Args broken{&a, &other, &d};
  Call call = c->Do(CN_APPEND, broken);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.error_code, kUntouched);
  EXPECT_EQ(Numbers(*c), (Slots{1, 2, 1})) << "the ones before the failing argument stay";
}

TEST_F(ContainerTest, SetReplacesTheValueAtAnIndex) {
  auto empty = Make({});
  Value one = Value::Number(1);
  // A set never grows the Container: index 1 of an empty one is out of range, while an insert at
  // the same index would append.
  EXPECT_EQ(Do(*empty, CN_SET, 1, one).result, 0);
  EXPECT_EQ(Count(*empty), 0);

  Value a = Value::Number(10);
  Value b = Value::Number(20);
  auto c = Make({&a, &b});
  // The new value may differ from the old in type and shape. The count stays 2, as only the slot's
  // value is exchanged.
  Value matrix = Value::Strings(3, 3, {"1", "2", "3", "4", "5", "6", "7", "8", "9"});
  Call call = Do(*c, CN_SET, 2, matrix);
  EXPECT_EQ(call.result, 1);
  EXPECT_EQ(call.error_code, kUntouched);
  EXPECT_EQ(Count(*c), 2);
  const int64_t item = Item(*c, 2).result;
  ASSERT_NE(item, 0);
  EXPECT_EQ(test::StringsOf(test::ResultValue(item)).size(), 9u);
  test::Release(item);
}

// The copy is made before the old value goes: a refused copy leaves the slot
// holding what it held.
TEST_F(ContainerTest, SetRefusedAtAnyAllocationKeepsTheOldValue) {
  Value a = Value::Number(10);
  auto c = Make({&a});
  Value one = Value::Number(1);
  Value replacement = Value::Strings(1, 1, {"new"});
  Args args{&one, &replacement};
  // Record, storage and one string. The fourth pass is past them and must succeed.
  const int64_t allocations = 3;
  for (int64_t k = 1; k <= allocations + 1; ++k) {
    // Taken anew in each pass; equality after a refusal shows that the half-made copy is gone and
    // the old value still counted.
    const int64_t live_before = refhost_live_total();
    refhost_fail_allocation(k);
    Call call = c->Do(CN_SET, args);
    refhost_fail_allocation(0);
    EXPECT_EQ(call.error_code, kUntouched);
    if (k <= allocations) {
      EXPECT_EQ(call.result, 0) << "allocation " << k;
      EXPECT_EQ(refhost_live_total(), live_before) << "allocation " << k;
      EXPECT_EQ(Numbers(*c), (Slots{10})) << "allocation " << k;
    } else {
      EXPECT_EQ(call.result, 1);
    }
  }
  // Read only after the loop, because Numbers expects numbers and the slot now holds a string.
  const int64_t item = Item(*c, 1).result;
  ASSERT_NE(item, 0);
  EXPECT_EQ(test::StringsOf(test::ResultValue(item)), (std::vector<std::string>{"new"}));
  test::Release(item);
}

TEST_F(ContainerTest, InsertPlacesBeforeAppendsAtTheEndAndGrowsPastIt) {
  auto c = Make({});
  Value v1 = Value::Number(1);
  Value v2 = Value::Number(2);
  Value v3 = Value::Number(3);
  // In an empty Container index 1 is already the size plus 1, so the first insert is an append
  // too.
  EXPECT_EQ(Do(*c, CN_INSERT, 1, v2).result, 1);
  EXPECT_EQ(Do(*c, CN_INSERT, 2, v3).result, 1) << "size + 1 appends";
  // 1.7 is truncated to 1, so the value goes in front and moves the other two up.
  EXPECT_EQ(Do(*c, CN_INSERT, 1.7, v1).result, 1);
  EXPECT_EQ(Numbers(*c), (Slots{1, 2, 3}));
  Value matrix = Value::Complex(3, 3, std::vector<std::pair<double, double>>(9, {1, 1}));
  EXPECT_EQ(Do(*c, CN_INSERT, 4, matrix).result, 1);
  EXPECT_EQ(Count(*c), 4);
}

// Inserting past the end leaves empty slots, which read as nothing, can be
// set and removed, and are passed over when the Container is destroyed.
TEST_F(ContainerTest, EmptySlotsPastTheEnd) {
  Value a = Value::Number(1);
  Value b = Value::Number(2);
  Value e = Value::Strings(1, 2, {"five", "5"});
  auto c = Make({&a, &b});
  // Two values are held, so the insert at 5 leaves slots 3 and 4 empty.
  Call inserted = Do(*c, CN_INSERT, 5, e);
  EXPECT_EQ(inserted.result, 1);
  EXPECT_EQ(Count(*c), 5);
  Call empty = Item(*c, 3);
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.error_code, kUntouched);

  Value three = Value::Number(3);
  // A set fills an empty slot because its index lies within the count; no earlier value has to go.
  EXPECT_EQ(Do(*c, CN_SET, 3, three).result, 1);
  // Removing slot 4 moves the strings from 5 to 4, which is where they are read next.
  EXPECT_EQ(Remove(*c, 4).result, 1) << "removing an empty slot";
  EXPECT_EQ(Count(*c), 4);
  const int64_t last = Item(*c, 4).result;
  ASSERT_NE(last, 0);
  EXPECT_EQ(test::StringsOf(test::ResultValue(last)), (std::vector<std::string>{"five", "5"}));
  test::Release(last);

  Value six = Value::Number(6);
  // With four slots in use, the insert at 7 leaves 5 and 6 empty, so the Container is destroyed
  // with gaps in it.
  EXPECT_EQ(Do(*c, CN_INSERT, 7, six).result, 1);
  EXPECT_EQ(Count(*c), 7);
  EXPECT_EQ(c->Destroy(), 1);  // the fixture checks that exactly the held values went
}

// Growth that cannot be made answers 0, releases the copy made for the call
// and leaves the Container as it was.
TEST_F(ContainerTest, InsertAtAnUnreachableIndexAnswersZeroAndKeepsNothing) {
  Value a = Value::Number(1);
  auto c = Make({&a});
  Value v = Value::Strings(1, 1, {"v"});
  // None of these has an index to grow to: 0 and -3 lie below the first, and the others have no
  // int32 value. A finite index past the end within int32 is different, as it grows the Container.
  for (double index : {kNaN, 1e10, 2147483648.0, -1e10, kInf, -kInf, 0.0, -3.0}) {
    const int64_t live_before = refhost_live_total();
    Call call = Do(*c, CN_INSERT, index, v);
    EXPECT_EQ(call.result, 0) << index;
    EXPECT_EQ(call.error_code, kUntouched) << index;
    EXPECT_EQ(refhost_live_total(), live_before) << index;
    EXPECT_EQ(Numbers(*c), (Slots{1})) << index;
  }
}

TEST_F(ContainerTest, InsertRefusedAtAnyAllocationLeavesTheContainerAsItWas) {
  Value a = Value::Number(1);
  Value b = Value::Number(2);
  auto c = Make({&a, &b});
  Value two = Value::Number(2);
  Value v = Value::Real(1, 1, {7});
  Args args{&two, &v};
  // The 1x1 real needs two counted allocations, its record and its storage. The third pass
  // therefore goes through and puts the 7 between 1 and 2. Only this last pass changes the
  // Container, so the earlier ones can all expect 1, 2.
  for (int64_t k = 1; k <= 3; ++k) {
    const int64_t live_before = refhost_live_total();
    refhost_fail_allocation(k);
    Call call = c->Do(CN_INSERT, args);
    refhost_fail_allocation(0);
    if (k <= 2) {
      EXPECT_EQ(call.result, 0) << "allocation " << k;
      EXPECT_EQ(refhost_live_total(), live_before) << "allocation " << k;
      EXPECT_EQ(Numbers(*c), (Slots{1, 2})) << "allocation " << k;
    } else {
      EXPECT_EQ(call.result, 1);
      EXPECT_EQ(Numbers(*c), (Slots{1, 7, 2}));
    }
  }
}

TEST_F(ContainerTest, RemoveMovesLaterValuesDown) {
  Value a = Value::Number(1);
  Value b = Value::Number(2);
  Value d = Value::Number(3);
  auto c = Make({&a, &b, &d});
  Call call = Remove(*c, 1);
  EXPECT_EQ(call.result, 1);
  EXPECT_EQ(call.error_code, kUntouched);
  EXPECT_EQ(Numbers(*c), (Slots{2, 3}));
  // After the first removal index 2 means the value 3. The slots are then 2 alone, then none, and
  // the last call finds index 1 out of range.
  EXPECT_EQ(Remove(*c, 2).result, 1);
  EXPECT_EQ(Remove(*c, 1).result, 1);
  EXPECT_EQ(Remove(*c, 1).result, 0);
  EXPECT_EQ(Count(*c), 0);
}

TEST_F(ContainerTest, ItemIsACopyUnaffectedByLaterChanges) {
  Value a = Value::Strings(1, 1, {"first"});
  Value b = Value::Number(2);
  auto c = Make({&a, &b});
  // Both results are held across the changes below, one whose slot is overwritten and one whose
  // slot is removed, and each is released at the end.
  const int64_t held = Item(*c, 1).result;
  const int64_t held2 = Item(*c, 2).result;
  ASSERT_NE(held, 0);
  ASSERT_NE(held2, 0);
  Value replacement = Value::Strings(1, 1, {"second"});
  EXPECT_EQ(Do(*c, CN_SET, 1, replacement).result, 1);
  EXPECT_EQ(Remove(*c, 2).result, 1);
  EXPECT_EQ(test::StringsOf(test::ResultValue(held)), (std::vector<std::string>{"first"}));
  EXPECT_EQ(test::ResultNumber(held2), 2.0);
  test::Release(held);
  test::Release(held2);
}

TEST_F(ContainerTest, ItemRefusedAtAnyAllocationAnswersZeroAndKeepsTheValue) {
  // The null element needs no allocation of its own, which is why two strings count as one below.
  Value a = Value::Strings(1, 2, {"x", Value::NullString()});
  auto c = Make({&a});
  Value one = Value::Number(1);
  Args args{&one};
  const int64_t allocations = 3;  // record, storage, one string
  // The value must survive each refusal, since the last pass reads it from the same slot and
  // expects both elements.
  for (int64_t k = 1; k <= allocations + 1; ++k) {
    const int64_t live_before = refhost_live_total();
    refhost_fail_allocation(k);
    Call call = c->Get(CN_ITEM, args);
    refhost_fail_allocation(0);
    EXPECT_EQ(call.error_code, kUntouched);
    if (k <= allocations) {
      EXPECT_EQ(call.result, 0) << "allocation " << k;
      EXPECT_EQ(refhost_live_total(), live_before) << "allocation " << k;
      continue;
    }
    ASSERT_NE(call.result, 0);
    EXPECT_EQ(test::StringsOf(test::ResultValue(call.result)), (std::vector<std::string>{"x", Value::NullString()}));
    test::Release(call.result);
  }
}

}  // namespace
