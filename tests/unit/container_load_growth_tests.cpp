// A Container that cannot grow while it loads: the value read is released,
// the handle closed, the load answers 0 and the Container stays usable.
//
// The growth is refused through this executable's operator new, which throws
// for requests of exactly g_refused_size bytes while that is set and
// otherwise takes memory from malloc; the operator delete forms below release
// it. The host's fault injection does not reach the C++ library's
// allocations.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "objects/container.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"
#include "values/value.h"

namespace {

std::atomic<size_t> g_refused_size{0};
std::atomic<int> g_refusals{0};

}  // namespace

void* operator new(std::size_t n) {
  if (n != 0 && n == g_refused_size.load()) {
    ++g_refusals;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }

// The matching releases (the aligned forms are left to the library, as the
// aligned allocations are).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // free() is the match of the malloc above
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using test::Value;

class ContainerLoadGrowth : public test::HostTest {};

TEST_F(ContainerLoadGrowth, RefusedGrowthReleasesTheValueReadAndKeepsTheContainerUsable) {
  test::WriteFileBytes(TempPath("two.tnv"), test::Hex("FF 31 23 02 03 00 04 10 01 00 00 00 01 00 00 00"
                                                      " 00 00 00 00 00 00 00 40 1A 00"));
  Value one = Value::Number(1);
  Container container;
  // Appended one by one, the slots fill a capacity of 1024; the next append
  // asks for room for 2048.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(container.Append(RecordFromResult(ValueCopy(&one.record()))));
  Value path = Value::String(TempPath("two.tnv").string());
  test::Args args{&path};
  CallStatus status{test::kUntouched, 1};

  refhost_reset_counters();
  const int64_t live_before = refhost_live_total();
  g_refusals = 0;
  g_refused_size = 2048 * sizeof(ScriptValue*);
  const int64_t refused = CnLoad(container, args.data(), &status);
  g_refused_size = 0;
  ASSERT_EQ(g_refusals.load(), 1) << "the append did not ask for the size this test refuses";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(status.error_code, test::kUntouched);
  EXPECT_EQ(container.Size(), 1024);
  EXPECT_EQ(refhost_live_total(), live_before) << "the value read is released";
  EXPECT_EQ(refhost_files_opened(), 1);
  EXPECT_EQ(refhost_files_closed(), 1);

  EXPECT_EQ(CnLoad(container, args.data(), &status), 1);
  ASSERT_EQ(container.Size(), 1025);
  EXPECT_EQ(test::Reals(*container.Slot(1024)), std::vector<double>{2});
}

}  // namespace
