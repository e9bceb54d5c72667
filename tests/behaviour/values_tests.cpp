// Deep copies of values, seen through a Container: what goes in with
// CN_APPEND comes back from CN_ITEM as a new, independent copy.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"

namespace {

using test::Args;
using test::Call;
using test::kUntouched;
using test::Module;
using test::Value;

using Values = test::HostTest;

// The raw bytes of a value's elements 1 to count.
std::vector<unsigned char> ElementBytes(const ScriptValue& v) {
  const size_t size = v.type == VALUE_COMPLEX_MATRIX ? kComplexElementSize : kRealElementSize;
  const unsigned char* first = FirstElement(v.matrix, size);
  return std::vector<unsigned char>(first, first + ElementCount(v.matrix) * size);
}

// CN_ITEM of a 1-based index; the caller releases the result.
int64_t Item(test::Object& container, double index) {
  Value i = Value::Number(index);
  Args args{&i};
  return container.Get(CN_ITEM, args).result;
}

struct CopyCase {
  const char* what;
  std::function<Value()> make;
  int64_t allocations;  // record, storage and one per non-null string
};

std::vector<CopyCase> CopyCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"real 1x1", [] { return Value::Number(2.5); }, 2},
      {"real 2x3", [] { return Value::Real(2, 3, {1, -2, 3.25, 4e300, -0.0, 6}); }, 2},
      {"real 0x0", [] { return Value::Real(0, 0, {}); }, 2},
      {"real 0x3", [] { return Value::Real(0, 3, {}); }, 2},
      {"string 2x3 with a null element",
       [] { return Value::Strings(2, 3, {"one", "", "drei", Value::NullString(), "f\xc3\xbcnf", "\xe2\x82\xac"}); },
       7},
      {"string 0x0", [] { return Value::Strings(0, 0, {}); }, 2},
      {"complex 1x3 of odd doubles", [=] { return Value::Complex(1, 3, {{nan, -0.0}, {inf, -inf}, {1e-310, 7}}); }, 2},
      {"complex 0x2", [] { return Value::Complex(0, 2, {}); }, 2},
  };
}

TEST_F(Values, CopiesKeepTypeShapeAndElementsInNewStorage) {
  for (const CopyCase& c : CopyCases()) {
    Value source = c.make();
    const ScriptValue& s = source.record();
    Args args{&source};
    test::Object container(Module().container, args);
    const int64_t first = Item(container, 1);
    const int64_t second = Item(container, 1);
    ASSERT_NE(first, 0) << c.what;
    ASSERT_NE(second, 0) << c.what;
    const ScriptValue& copy = test::ResultValue(first);
    EXPECT_EQ(copy.type, s.type) << c.what;
    EXPECT_EQ(copy.matrix.rows, s.matrix.rows) << c.what;
    EXPECT_EQ(copy.matrix.cols, s.matrix.cols) << c.what;
    EXPECT_EQ(copy.matrix.count, s.matrix.count) << c.what;
    EXPECT_NE(copy.matrix.data, s.matrix.data) << c.what;
    EXPECT_NE(copy.matrix.data, test::ResultValue(second).matrix.data) << c.what;
    if (s.type == VALUE_STRING_MATRIX) {
      EXPECT_EQ(test::StringsOf(copy), test::StringsOf(s)) << c.what;
      const auto* from = reinterpret_cast<x_buf* const*>(FirstElement(s.matrix, kStringElementSize));
      const auto* to = reinterpret_cast<x_buf* const*>(FirstElement(copy.matrix, kStringElementSize));
      for (size_t i = 0; i < ElementCount(s.matrix); ++i) {
        if (!from[i]) continue;
        EXPECT_NE(to[i], from[i]) << c.what << ": element " << i + 1 << " is a new string";
      }
    } else {
      EXPECT_EQ(ElementBytes(copy), ElementBytes(s)) << c.what;
    }
    test::Release(first);
    test::Release(second);
  }
}

TEST_F(Values, CopiesAreIndependentOfTheirSourceAndOfEachOther) {
  auto source = std::make_unique<Value>(Value::Strings(1, 2, {"alpha", "beta"}));
  Args args{source.get()};
  test::Object container(Module().container, args);
  source.reset();  // the host releases the argument after the call

  const int64_t first = Item(container, 1);
  ASSERT_NE(first, 0);
  // Changing one copy's storage does not reach the stored value.
  auto* elements = reinterpret_cast<x_buf**>(FirstElement(test::ResultValue(first).matrix, kStringElementSize));
  x_buf* replaced = elements[0];
  elements[0] = elements[1];
  elements[1] = replaced;
  const int64_t second = Item(container, 1);
  ASSERT_NE(second, 0);
  EXPECT_EQ(test::StringsOf(test::ResultValue(second)), (std::vector<std::string>{"alpha", "beta"}));
  test::Release(first);
  EXPECT_EQ(test::StringsOf(test::ResultValue(second)), (std::vector<std::string>{"alpha", "beta"}));
  test::Release(second);
}

TEST_F(Values, OtherTypeCodesAreNotCopiedAndLeaveNothing) {
  for (int32_t type : {0, 256, 260, -1}) {
    test::Object container(Module().container);
    Value other = Value::OtherType(type);
    Args args{&other};
    const int64_t live_before = refhost_live_total();
    Call call = container.Do(CN_APPEND, args);
    EXPECT_EQ(call.result, 0) << "type " << type;
    EXPECT_EQ(call.error_code, kUntouched);
    EXPECT_EQ(refhost_live_total(), live_before) << "type " << type;
  }
}

// Every host allocation a copy makes (record, storage, each string) is failed
// in turn: the copy is refused, nothing of it stays, and the Container is as
// it was; once no allocation fails, the copy is made.
TEST_F(Values, ACopyRefusedAtAnyAllocationLeavesNothing) {
  for (const CopyCase& c : CopyCases()) {
    Value source = c.make();
    Args args{&source};
    test::Object container(Module().container);
    const int64_t live_before = refhost_live_total();
    for (int64_t k = 1; k <= c.allocations + 1; ++k) {
      refhost_fail_allocation(k);
      Call call = container.Do(CN_APPEND, args);
      refhost_fail_allocation(0);
      EXPECT_EQ(call.error_code, kUntouched) << c.what << ", allocation " << k;
      if (k <= c.allocations) {
        EXPECT_EQ(call.result, 0) << c.what << ", allocation " << k;
        EXPECT_EQ(refhost_live_total(), live_before) << c.what << ", allocation " << k;
      } else {
        EXPECT_EQ(call.result, 1) << c.what;
      }
    }
    Args none;
    const int64_t count = container.Get(CN_COUNT, none).result;
    EXPECT_EQ(test::ResultNumber(count), 1.0) << c.what;
    test::Release(count);
  }
}

// A Container or Map releases its values from the last to the first. An
// allocator that hands back the block released last first (the host's pools
// here) then gives the next values the records of the collection's values in
// the order the collection made them; released first to last, they would come
// back in reverse. (Records only: the storage of OP_DESTROY's handle argument
// is made before the values are released and released after them.)
TEST_F(Values, AReleasedCollectionLeavesTheHostsBlocksInTheOrderItMadeThem) {
#ifdef _WIN32
  GTEST_SKIP() << "the host's pools are POSIX's; Windows blocks are malloc's";
#else
  const Value values[] = {Value::Number(1), Value::Number(2), Value::Number(3)};
  const Value keys[] = {Value::String("a"), Value::String("b"), Value::String("c")};
  struct PoolsOn {
    PoolsOn() { refhost_guard_blocks(0); }
    ~PoolsOn() { refhost_guard_blocks(1); }
  } pools_on;
  // Three real 1x1 values as the host makes them (ek_number: record, then
  // storage), released last first, so the next three come from the same
  // blocks in the same order: where they lie, in order.
  const auto made_and_released = [] {
    std::vector<void*> results;
    for (int i = 0; i < 3; ++i) results.push_back(ek_number(i));
    for (auto result = results.rbegin(); result != results.rend(); ++result) refhost_release_result(*result);
    return results;
  };
  const struct {
    const char* what;
    std::function<void()> fill_and_release;
  } collections[] = {
      {"Container",
       [&] {
         Args args{&values[0], &values[1], &values[2]};
         test::Object container(Module().container, args);
       }},
      {"Map",
       [&] {
         test::Object map(Module().map);
         for (int i = 0; i < 3; ++i) {
           Args args{&keys[i], &values[i]};
           EXPECT_EQ(map.Do(MAP_SET, args).result, 1);
         }
       }},
  };
  for (const auto& c : collections) {
    const std::vector<void*> before = made_and_released();
    ASSERT_EQ(std::count(before.begin(), before.end(), nullptr), 0);
    c.fill_and_release();
    EXPECT_EQ(made_and_released(), before) << c.what;
  }
#endif
}

}  // namespace
