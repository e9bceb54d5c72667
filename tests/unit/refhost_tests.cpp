// The reference host on its own: matrix storage, strings, memory guards,
// files and compound-file streams, trace, text conversion, fault injection and
// the registry.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/tn_obj.h"
#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "platform/platform.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"
#include "tests/support/platform.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using RefhostMatrix = test::HostTest;
using RefhostStrings = test::HostTest;
using RefhostTrace = test::HostTest;
using RefhostText = test::HostTest;
using RefhostFiles = test::HostTest;
using RefhostStreams = test::HostTest;
using RefhostRegistry = test::HostTest;
using RefhostDeathTest = test::HostTest;

using AllocFn = int (*)(MatrixBlock*, int, int);
using FreeFn = void (*)(MatrixBlock*);
// Drives the simulated host through the same calls a module makes, then asks the refhost_ control
// functions what happened: live objects by kind, allocations, opens, closes, trace entries and the
// last file error. Fault tests arm the n-th allocation, read or write just before the call they
// aim at and expect a refused answer with nothing left live. Much of the state is shared by the
// whole process, such as capture, block guarding, size limits, save mode and the type registry, so
// tests put it back or compare with a baseline taken first. Tests that end the process or leave
// counts behind run in a child process.
struct MatrixKind {
  const char* name;
  AllocFn alloc;
  FreeFn release;
  size_t element_size;
};
// Each allocator must stay paired with its own release and element size. Some tests recognise the
// string kind by its allocator, because its elements are owned pointers and cannot be filled with
// arbitrary bytes.
const MatrixKind kMatrixKinds[] = {
    {"real", ek_alloc_matrix, ek_free_matrix, kRealElementSize},
    {"string", ek_alloc_string_matrix, ek_free_string_matrix, kStringElementSize},
    {"complex", ek_alloc_complex_matrix, ek_free_complex_matrix, kComplexElementSize},
};

// Releases one x_buf the only way the host offers: as an element of a matrix.
void ReleaseString(x_buf* buf) {
  MatrixBlock block{};
  ASSERT_NE(ek_alloc_string_matrix(&block, 1, 1), 0);
  *reinterpret_cast<x_buf**>(FirstElement(block, kStringElementSize)) = buf;
  // Freeing the matrix frees its one element, so buf is gone after this call and the caller must
  // not touch it again.
  ek_free_string_matrix(&block);
}

TEST_F(RefhostMatrix, RefusesNegativeAndOverflowingShapesAndAllowsEmpty) {
  struct Case {
    int rows, cols;
    bool accepted;
  };
  // 46341 * 46341 is 2147488281, just over the int32 limit of 2147483647, while -5 * -5 is a
  // harmless 25. The sign of each side must therefore be checked, and the product worked out in a
  // wider type or bounded beforehand. A zero on either side is a valid empty matrix.
  const Case cases[] = {
      {-1, 1, false},     {1, -1, false},        {-5, -5, false},  // negative, even with a positive product
      {65536, 32768, false},                                      // 2^31: one past int32
      {46341, 46341, false},  {INT32_MAX, 2, false},              // overflow of rows * cols
      {0, 0, true},       {0, 7, true},          {3, 0, true},     {2, 3, true},
  };
  for (const MatrixKind& kind : kMatrixKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(c.rows) + "x" + std::to_string(c.cols));
      MatrixBlock block;
      // Fills the block with junk, so the checks of rows, cols and count pass only if the
      // allocator sets them itself.
      std::memset(&block, 0x5C, sizeof block);
      const int ok = kind.alloc(&block, c.rows, c.cols);
      EXPECT_EQ(ok != 0, c.accepted);
      if (!ok) {
        EXPECT_EQ(refhost_live(REFHOST_MATRIX), 0);
        // A refused block is not released: its fields may still be the junk from above, and its
        // data pointer would lead nowhere.
        continue;
      }
      EXPECT_EQ(block.rows, c.rows);
      EXPECT_EQ(block.cols, c.cols);
      EXPECT_EQ(block.count, c.rows * c.cols);
      // An empty shape such as 0 x 7 also counts as a live matrix, so it needs its release like
      // the others.
      EXPECT_EQ(refhost_live(REFHOST_MATRIX), 1);
      kind.release(&block);
      EXPECT_EQ(refhost_live(REFHOST_MATRIX), 0);
    }
  }
}

TEST_F(RefhostMatrix, ElementOneLiesOneElementPastDataAndStorageHoldsCount) {
  for (const MatrixKind& kind : kMatrixKinds) {
    SCOPED_TRACE(kind.name);
    MatrixBlock block{};
    ASSERT_NE(kind.alloc(&block, 3, 5), 0);
    // Element 1 is the start of the allocation, and the allocation holds all 15.
    unsigned char* first = FirstElement(block, kind.element_size);
    // Elements are counted from 1, so element i lies at data + i * element_size. The data pointer
    // itself lies one element before the storage: it must not be read through, or handed to a
    // plain free.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first), reinterpret_cast<uintptr_t>(block.data) + kind.element_size);
    EXPECT_GE(test::AllocationSize(first), 15 * kind.element_size);
    if (kind.alloc == ek_alloc_string_matrix) {
      // String slots must start as null, because the release goes over them all and would
      // otherwise free junk pointers in a matrix filled only in part.
      auto* const* slots = reinterpret_cast<x_buf* const*>(first);
      for (int i = 0; i < 15; ++i) EXPECT_EQ(slots[i], nullptr) << "element " << i + 1;
    } else {
      std::memset(first, 0x11, 15 * kind.element_size);  // every element is writable
    }
    kind.release(&block);
    EXPECT_EQ(block.data, nullptr);
    kind.release(&block);  // a block without storage: nothing happens
  }
}

TEST_F(RefhostMatrix, StringMatrixReleaseFreesEveryElement) {
  MatrixBlock block{};
  ASSERT_NE(ek_alloc_string_matrix(&block, 2, 2), 0);
  auto** slots = reinterpret_cast<x_buf**>(FirstElement(block, kStringElementSize));
  slots[0] = x_buf_str(TN_TEXT("one"));
  slots[1] = x_buf_str(TN_TEXT(""));
  slots[3] = x_buf_str(TN_TEXT("four"));  // slot 2 stays null
  // An empty string is a real string and counts; the slot left null does not. Three of the four
  // slots are therefore live.
  EXPECT_EQ(refhost_live(REFHOST_STRING), 3);
  ek_free_string_matrix(&block);
  EXPECT_EQ(refhost_live_total(), 0);
}

TEST_F(RefhostMatrix, ResultValuesAndTheirReleaseUnderEveryAllocationFailure) {
  void* number = ek_number(2.5);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(test::ResultNumber(reinterpret_cast<intptr_t>(number)), 2.5);
  test::Release(reinterpret_cast<intptr_t>(number));

  void* empty = ek_string_empty();
  ASSERT_NE(empty, nullptr);
  const ScriptValue& value = test::ResultValue(reinterpret_cast<intptr_t>(empty));
  EXPECT_EQ(value.type, VALUE_STRING_MATRIX);
  EXPECT_EQ(value.matrix.count, 1);
  ASSERT_FALSE(test::IsNullElement(value, 1));
  EXPECT_EQ(test::StringsOf(value), std::vector<std::string>{""});
  test::Release(reinterpret_cast<intptr_t>(empty));
  EXPECT_EQ(refhost_live_total(), 0);

  // The record, the matrix and the string: each failure leaves nothing behind.
  const std::function<void*()> makers[] = {[] { return ek_number(1); }, [] { return ek_string_empty(); }};
  // A number needs two allocations, the record and its matrix; the empty string needs a third for
  // its text. Both counts must follow the makers if they change.
  const int64_t allocations[] = {2, 3};
  for (size_t m = 0; m < 2; ++m) {
    for (int64_t n = 1; n <= allocations[m]; ++n) {
      SCOPED_TRACE("maker " + std::to_string(m) + ", failing allocation " + std::to_string(n));
      refhost_fail_allocation(n);
      EXPECT_EQ(makers[m](), nullptr);
      EXPECT_EQ(refhost_live_total(), 0);
    }
    // Arms the failure one past the expected count. If a maker needed one more allocation than
    // listed, it would be refused here and the null would show it.
    refhost_fail_allocation(allocations[m] + 1);
    void* made = makers[m]();
    EXPECT_NE(made, nullptr);
    refhost_release_result(made);
    // The armed failure was never reached, so it has to be switched off or it would hit some later
    // allocation.
    refhost_fail_allocation(0);
  }
}

TEST_F(RefhostStrings, LengthsTextAndTermination) {
  const unsigned char odd[] = {'a', 0, 'b', 0, 'c'};
  struct Case {
    const char* name;
    x_buf* buf;
    std::vector<unsigned char> text;
  };
  // Lengths are in bytes, not characters: "ab" has 4. Zero bytes inside do not end the text, and
  // x_buf_str_len takes an odd length as it is.
  const Case cases[] = {
      {"str", x_buf_str(TN_TEXT("ab")), {'a', 0, 'b', 0}},
      {"str empty", x_buf_str(TN_TEXT("")), {}},
      {"str_len odd", x_buf_str_len(odd, 5), {'a', 0, 'b', 0, 'c'}},
      {"str_len 0", x_buf_str_len(odd, 0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.buf, nullptr);
    for (x_buf* buf : {c.buf, x_buf_copy(c.buf)}) {
      ASSERT_NE(buf, nullptr);
      ASSERT_EQ(x_buf_get_len(buf), c.text.size());
      const auto* bytes = reinterpret_cast<const unsigned char*>(XBufText(buf));
      EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + c.text.size()), c.text);
      // A whole zero code unit follows the text, even after an odd length.
      const size_t unit_end = (c.text.size() + 1) / 2 * 2;
      // For 5 bytes unit_end is (5 + 1) / 2 * 2 = 6, so bytes 6 and 7 are checked; for 4 bytes it
      // is 4. Without a whole aligned zero unit, a reader of 16-bit characters would run past the
      // text.
      EXPECT_EQ(bytes[unit_end], 0);
      EXPECT_EQ(bytes[unit_end + 1], 0);
      if (buf != c.buf) {
        EXPECT_NE(XBufText(buf), XBufText(c.buf));
      }
      ReleaseString(buf);
    }
  }
  EXPECT_EQ(x_buf_str(nullptr), nullptr);
  EXPECT_EQ(x_buf_copy(nullptr), nullptr);
}


TEST_F(RefhostStrings, MallocBlocksAreUniqueAndFilled) {
  void* a = x_malloc(0);
  void* b = x_malloc(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  auto* c = static_cast<unsigned char*>(x_malloc(100));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c[i], 0xA5) << i;  // uninitialised reads show
  // The two blocks of size 0 count as live as well, so even an empty allocation has to be freed.
  EXPECT_EQ(refhost_live(REFHOST_MEMORY), 3);
  x_free(a);
  x_free(b);
  x_free(c);
  x_free(nullptr);
}

// The largest single allocation asked for, given or refused, of any kind,
// since the counters were reset.
TEST_F(RefhostStrings, TheLargestAllocationAskedIsKept) {
  refhost_reset_counters();
  EXPECT_EQ(refhost_largest_allocation(), 0u);
  void* small = x_malloc(100);
  MatrixBlock block{};
  ASSERT_NE(ek_alloc_complex_matrix(&block, 10, 20), 0);  // 200 elements of 16 bytes
  // 10 * 20 * 16 = 3200, which beats the 100 asked for before. It is the largest single ask, not a
  // sum.
  EXPECT_EQ(refhost_largest_allocation(), 3200u);
  refhost_allocation_ceiling(1000);
  // The ceiling of 1000 refuses this ask with null. Recording refused asks lets a test notice that
  // code tried to allocate a huge size taken from a file.
  EXPECT_EQ(x_malloc(5000), nullptr);
  refhost_allocation_ceiling(0);
  EXPECT_EQ(refhost_largest_allocation(), 5000u) << "a refused ask counts too";
  refhost_reset_counters();
  EXPECT_EQ(refhost_largest_allocation(), 0u);
  ek_free_complex_matrix(&block);
  x_free(small);
}

// With the set off, small blocks and storage come from the pools: each block
// whole and apart from the others, aligned for any value, its memory used
// again once released, and every release still checked and counted.
TEST_F(RefhostStrings, PooledBlocksWhenTheSetIsOff) {
  struct SetOff {
    // The setting belongs to the whole process. Changing it in a constructor and back in the
    // destructor restores it even when an ASSERT leaves the test early.
    SetOff() { refhost_guard_blocks(0); }
    ~SetOff() { refhost_guard_blocks(1); }
  } set_off;
  // 240 is the largest pooled size and 241 the first beyond it, so both sides of the limit are
  // covered.
  for (const size_t size : {size_t{1}, size_t{8}, size_t{56}, size_t{240}, size_t{241}}) {
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(static_cast<unsigned char*>(x_malloc(size)));
    for (unsigned char* p : blocks) {
      ASSERT_NE(p, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0xA5) << size;
      // Overwrites the fill of one block before the next is checked; if two blocks overlapped, the
      // 0xA5 check of the later one would fail.
      std::memset(p, 0x11, size);
    }
    for (unsigned char* p : blocks) {
      for (unsigned char* q : blocks) {
        if (p < q) {
          // Looks at each pair once, by address order. Each block has 16 bytes in front of it, so
          // two starts lie at least size + 16 apart: 72 bytes for size 56.
          EXPECT_GE(static_cast<size_t>(q - p), size + 16) << size;  // the header lies between
        }
      }
    }
    x_free(blocks[1]);
    void* again = x_malloc(size);
#ifndef _WIN32  // the pools are POSIX's; Windows blocks are malloc's
    if (size <= 240) {
      // Of three live blocks only the middle one was released, so a pool must hand out that same
      // address for the next ask of the size.
      EXPECT_EQ(again, blocks[1]) << size;  // a pooled size: beyond it, malloc's
    }
#endif
    x_free(again);
    x_free(blocks[0]);
    x_free(blocks[2]);
  }
  for (const MatrixKind& kind : kMatrixKinds) {
    MatrixBlock a{}, b{};
    ASSERT_NE(kind.alloc(&a, 1, 1), 0) << kind.name;
    ASSERT_NE(kind.alloc(&b, 1, 1), 0) << kind.name;
    unsigned char* first_a = FirstElement(a, kind.element_size);
    unsigned char* first_b = FirstElement(b, kind.element_size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first_a) % 8, 0u) << kind.name;
    EXPECT_GE(first_a > first_b ? first_a - first_b : first_b - first_a,
              static_cast<ptrdiff_t>(kind.element_size)) << kind.name;
    if (kind.alloc == ek_alloc_string_matrix) {
      EXPECT_EQ(*reinterpret_cast<x_buf**>(first_a), nullptr);
    }
    kind.release(&a);
    kind.release(&b);
  }
  EXPECT_EQ(refhost_live_total(), 0);
}

// Each block runs in a child process that dies, so neither the broken release nor the guard
// setting switched off in the last case reaches this process. That case shows that pooled blocks
// are checked as well.
TEST_F(RefhostDeathTest, ForeignAndRepeatedReleasesAbortLoudly) {
  EXPECT_DEATH(
      {
        void* p = x_malloc(8);
        x_free(p);
        x_free(p);
      },
      "released twice");
  EXPECT_DEATH(
      {
        alignas(16) unsigned char foreign[64] = {};
        x_free(foreign + 16);
      },
      "never the host's");
  EXPECT_DEATH(
      {
        x_buf* s = x_buf_str(TN_TEXT("x"));
        x_free(s);  // an x_buf is not an x_malloc block
      },
      "an x_buf given to x_free");
  EXPECT_DEATH(
      {
        refhost_guard_blocks(0);
        void* p = x_malloc(56);
        x_free(p);
        x_free(p);
      },
      "released twice");
}

// ---- trace ----

TEST_F(RefhostTrace, FormatsLikePrintfWithUtf16Strings) {
  const tn_char* null_text = nullptr;
  char pointer[32];
  // The look of %p differs between C libraries, so the expected text comes from the platform's own
  // snprintf and is not spelled out.
  std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(pointer));
  // A star takes its width or precision from the arguments: 4 and 7 give "   7", 2 and 2.5 give
  // "2.50". A negative precision counts as none, so -1 and 2.5 give "2.5". %s takes UTF-16 text
  // and the entry is kept as UTF-8, so one character outside the BMP, two units in the input,
  // becomes four bytes.
  const struct {
    std::string expected;
    std::function<void()> trace;
  } cases[] = {
      {"plain text\n", [] { x_debug_trace(TN_TEXT("plain text\n")); }},
      {"CnLoad: Cant open File C:\\d\\f.tnm\n", [] { x_debug_trace(TN_TEXT("CnLoad: Cant open File %s\n"), TN_TEXT("C:\\d\\f.tnm")); }},
      {"[(null)]", [&] { x_debug_trace(TN_TEXT("[%s]"), null_text); }},
      {"M\xC3\xA4p \xF0\x9F\x98\x80", [] { x_debug_trace(TN_TEXT("%s"), TN_TEXT("M\u00E4p \U0001F600")); }},  // BMP and non-BMP
      {"[  ab|ab  ]", [] { x_debug_trace(TN_TEXT("[%4s|%-4s]"), TN_TEXT("ab"), TN_TEXT("ab")); }},
      {"[   7|2.50|2.5]", [] { x_debug_trace(TN_TEXT("[%*d|%.*f|%.*g]"), 4, 7, 2, 2.5, -1, 2.5); }},
      {"-5 7 4000000000", [] { x_debug_trace(TN_TEXT("%d %i %u"), -5, 7, 4000000000u); }},
      {"[   42|42   |00042]", [] { x_debug_trace(TN_TEXT("[%5d|%-5d|%05d]"), 42, 42, 42); }},
      {"ff FF 0xff", [] { x_debug_trace(TN_TEXT("%x %X %#x"), 255u, 255u, 255u); }},
      {"-2000000000 18446744073709551615 12345",  // long is 32-bit on Windows
       [] { x_debug_trace(TN_TEXT("%ld %llu %zu"), -2000000000L, 18446744073709551615ULL, size_t{12345}); }},
      {"A\xC3\xA4", [] { x_debug_trace(TN_TEXT("%c%c"), u'A', u'\u00E4'); }},
      {"2.50 0.125 1.000000e+03 3.141590", [] { x_debug_trace(TN_TEXT("%.2f %g %e %f"), 2.5, 0.125, 1000.0, 3.14159); }},
      {"100% %q", [] { x_debug_trace(TN_TEXT("100%% %q")); }},  // an unknown directive is copied
      {pointer, [&] { x_debug_trace(TN_TEXT("%p"), static_cast<void*>(pointer)); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty trace, so its text is entry 0 and a call that made two
    // entries would fail the count.
    refhost_trace_clear();
    c.trace();
    ASSERT_EQ(refhost_trace_count(), 1u) << c.expected;
    EXPECT_EQ(std::string(refhost_trace_at(0)), c.expected);
  }
}

TEST_F(RefhostTrace, EntriesStayInPlaceAndGoToStandardErrorWhenNotCapturing) {
  x_debug_trace(TN_TEXT("first"));
  const char* first = refhost_trace_at(0);
  for (int i = 0; i < 100; ++i) x_debug_trace(TN_TEXT("entry %d"), i);
  // A pointer from refhost_trace_at must stay good while 100 more entries arrive, so the entries
  // may not move when their store grows.
  EXPECT_EQ(first, refhost_trace_at(0));
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(refhost_trace_count(), 101u);
  EXPECT_EQ(refhost_trace_at(101), nullptr);

  refhost_trace_capture(0);
  testing::internal::CaptureStderr();
  x_debug_trace(TN_TEXT("to stderr %d\n"), 1);
  const std::string written = testing::internal::GetCapturedStderr();
  // Capturing is switched on again before the checks, since it holds for the whole process and
  // later tests read their trace from it. The count still being 101 shows that the text sent to
  // stderr was not stored too.
  refhost_trace_capture(1);
  EXPECT_EQ(written, "to stderr 1\n");
  EXPECT_EQ(refhost_trace_count(), 101u);
}

// ---- text conversion ----

TEST_F(RefhostText, Utf8AndUtf16RoundTrip) {
  const TnString text = TN_TEXT("Map \u00E4\u20AC \U0001F600");
  char* utf8 = x_utf8_from_locale(text.c_str());
  ASSERT_NE(utf8, nullptr);
  EXPECT_STREQ(utf8, "Map \xC3\xA4\xE2\x82\xAC \xF0\x9F\x98\x80");
  tn_char* back = x_utf8_to_utf16(utf8);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(TnString(back), text);
  // Both directions return memory from the host, to be released with x_free and not with the C
  // library's free.
  EXPECT_EQ(refhost_live(REFHOST_MEMORY), 2);
  x_free(utf8);
  x_free(back);

  char* empty = x_utf8_from_locale(TN_TEXT(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  x_free(empty);
}

TEST_F(RefhostText, InvalidInputFailsCleanly) {
  const TnString bad_utf16[] = {
      {u'a', static_cast<tn_char>(0xD800), u'b'},  // high surrogate without its low half
      {static_cast<tn_char>(0xDC00)},               // lone low surrogate
      {u'a', static_cast<tn_char>(0xD83D)},         // high surrogate at the end
  };
  for (const TnString& text : bad_utf16) EXPECT_EQ(x_utf8_from_locale(text.c_str()), nullptr);
  const char* bad_utf8[] = {"\xC3", "a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"};
  for (const char* bytes : bad_utf8) EXPECT_EQ(x_utf8_to_utf16(bytes), nullptr) << testing::PrintToString(bytes);
  EXPECT_EQ(x_utf8_from_locale(nullptr), nullptr);
  EXPECT_EQ(x_utf8_to_utf16(nullptr), nullptr);

  refhost_fail_allocation(1);
  EXPECT_EQ(x_utf8_to_utf16("ok"), nullptr);
  refhost_fail_allocation(1);
  EXPECT_EQ(x_utf8_from_locale(TN_TEXT("ok")), nullptr);
}

// Which bytes of 20127 are defined is the platform's table: iconv leaves
// the high half undefined; Windows drops the high bit.
#ifdef _WIN32
const TnString k20127HighByte = TN_TEXT("ok@");
#else
const TnString k20127HighByte = TN_TEXT("ok\uFFFD");
#endif

TEST_F(RefhostText, CodePageConversion) {
  const struct {
    unsigned code_page;
    std::vector<unsigned char> in;
    TnString expected;
  } cases[] = {
      {1252, {'A', 0x80, 0xE4, 0}, TN_TEXT("A\u20AC\u00E4")},
      {1252, {'a', 0x81, 'b', 0}, TN_TEXT("a\u0081b")},  // undefined there: as Windows reads it
      {932, {'a', 0x81, ' ', 'b', 0}, TN_TEXT("a\uFFFD b")},  // a lead byte without its trail: replaced, then on
      {932, {0x82, 0xA0, 0}, TN_TEXT("\u3042")},              // a double-byte character
      {28591, {0x80, 0xFF, 0}, TN_TEXT("\u0080\u00FF")},
      {20127, {'o', 'k', 0xC0, 0}, k20127HighByte},
      {65001, {0xC3, 0xA4, 'x', 0}, TN_TEXT("\u00E4x")},
      {65001, {'a', 0xC3, 0}, TN_TEXT("a\uFFFD")},                        // cut short before its zero byte
      {1252, {'a', 'b', 'c'}, TN_TEXT("ab")},                             // no zero byte: the last unit becomes one
      {1252, {}, TN_TEXT("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const int n = static_cast<int>(c.in.size());
    std::vector<tn_char> out(c.in.size() + 1, 0x7777);  // one guard unit past the n
    EXPECT_EQ(_x_A2W_helper(out.data(), reinterpret_cast<const char*>(c.in.data()), n, c.code_page), out.data());
    EXPECT_EQ(out.back(), 0x7777) << "wrote past n units";
    if (n > 0) {
      EXPECT_EQ(TnString(out.data()), c.expected);
    }
  }
  tn_char out[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(_x_A2W_helper(out, "abc", 4, 4242424), out);  // a code page iconv lacks: empty text
  EXPECT_EQ(out[0], 0);
  x_check_stack();
}

// Every single byte of each ANSI code page of Windows, read as the module
// reads text of versions 1 and 2 (the host's _x_A2W_helper), and whether the
// text writes back as that byte (AnsiRoundTrips, which decides whether a
// read reports it): on every platform as Windows reads it, the table of
// tests/fixtures/code_pages.txt, which the Python package is held to as well.
// U+FFFD is a byte read as undefined, which does not write back.
TEST_F(RefhostText, EveryByteOfEachCodePageReadsAsOnWindows) {
  std::ifstream file(std::filesystem::path(TN_MAP_FIXTURES) / "code_pages.txt");
  ASSERT_TRUE(file) << "tests/fixtures/code_pages.txt";
  std::ostringstream read_here;  // the table as this platform reads it, for a mismatch
  std::string line;
  int code_pages = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') {
      read_here << line << '\n';
      continue;
    }
    std::istringstream fields(line);
    unsigned code_page = 0;
    fields >> code_page;
    read_here << code_page;
    ++code_pages;
    for (unsigned byte = 0; byte < 256; ++byte) {
      unsigned expected = 0;
      ASSERT_TRUE(fields >> std::hex >> expected >> std::dec) << code_page << ": byte " << byte;
#ifndef _WIN32
      // Windows has U+05BA for CA of 1255, which iconv's table lacks.
      if (code_page == 1255 && byte == 0xCA) expected = 0xFFFD;
#endif
      const char bytes[2] = {static_cast<char>(byte), 0};
      tn_char text[2] = {0x7777, 0x7777};
      _x_A2W_helper(text, bytes, 2, code_page);
      char shown[8];
      std::snprintf(shown, sizeof shown, " %04X", static_cast<unsigned>(text[0]));
      read_here << shown;
      EXPECT_EQ(text[0], expected) << "code page " << code_page << ", byte " << std::hex << byte;
      EXPECT_EQ(text[1], 0);
      EXPECT_EQ(AnsiRoundTrips(bytes, text, code_page), expected != 0xFFFD)
          << "code page " << code_page << ", byte " << std::hex << byte;
    }
    read_here << '\n';
  }
  EXPECT_EQ(code_pages, 14);
  if (HasFailure()) {
    std::ofstream(TempPath("code_pages.txt")) << read_here.str();
    ADD_FAILURE() << "this platform's table is in " << TempPath("code_pages.txt").string();
  }
}

TEST_F(RefhostText, CharsetNames) {
  const struct {
    unsigned code_page;
    const char* charset;
  } cases[] = {{1252, "CP1252"}, {65001, "UTF-8"}, {20127, "ASCII"}, {28591, "ISO-8859-1"},
               {1251, "CP1251"}, {932, "CP932"},   {4242424, nullptr}};
  for (const auto& c : cases) {
    const char* charset = refhost_charset_for_code_page(c.code_page);
    if (c.charset) {
      EXPECT_STREQ(charset, c.charset) << c.code_page;
    } else {
      EXPECT_EQ(charset, nullptr) << c.code_page;
    }
  }
}

// ---- files ----

class FileHandle {
 public:
  // Keeps whatever the open answered, null included, so a test has to check get() before it uses
  // the handle.
  FileHandle(const TnString& path, const tn_char* mode) : file_(x_file_open(path.c_str(), mode, 0)) {}
  FileHandle(const std::filesystem::path& path, const tn_char* mode) : FileHandle(test::Text(path.string()), mode) {}
  ~FileHandle() { Close(); }
  // Two copies would both close the same handle, and the second close would count as a bad one.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  x_file* get() const { return file_; }
  // Sets the handle to null, so a test can close early to check counts and the destructor then
  // does nothing.
  void Close() {
    if (file_) x_file_close(file_);
    file_ = nullptr;
  }

 private:
  x_file* file_;
};

TEST_F(RefhostFiles, OpenRefusals) {
  const auto path = TempPath("f.bin");
  test::WriteFileBytes(path, {1, 2, 3});
  const TnString name = test::Text(path.string());
  EXPECT_EQ(x_file_open(nullptr, TN_TEXT("rb"), 0), nullptr);
  EXPECT_EQ(x_file_open(name.c_str(), nullptr, 0), nullptr);
  // The mode must match exactly: a missing b, an added plus, appending and text mode are all
  // refused, not read as something close to them.
  for (const tn_char* mode : {TN_TEXT("r"), TN_TEXT("ab"), TN_TEXT("r+b"), TN_TEXT("rb+"), TN_TEXT(""), TN_TEXT("wt")})
    EXPECT_EQ(x_file_open(name.c_str(), mode, 0), nullptr) << test::Utf8(mode);
  EXPECT_EQ(x_file_open(test::Text(TempPath("missing.bin").string()).c_str(), TN_TEXT("rb"), 0), nullptr);
  EXPECT_EQ(x_file_open(test::Text(TempPath("").string()).c_str(), TN_TEXT("rb"), 0), nullptr);  // a folder
  const TnString unconvertible = {u'a', static_cast<tn_char>(0xD800)};
  EXPECT_EQ(x_file_open(unconvertible.c_str(), TN_TEXT("wb"), 0), nullptr);
  refhost_fail_allocation(1);
  EXPECT_EQ(x_file_open(name.c_str(), TN_TEXT("rb"), 0), nullptr);
  // An open that was refused counts neither as opened nor as live, whatever the reason.
  EXPECT_EQ(refhost_files_opened(), 0);
  EXPECT_EQ(refhost_live(REFHOST_FILE), 0);
}

TEST_F(RefhostFiles, WriteReadSeekAndCounts) {
  const auto path = TempPath("round.bin");
  std::vector<unsigned char> big(1 << 20);  // larger than the handle's buffer
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  {
    FileHandle out(path, TN_TEXT("wb"));
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(refhost_live(REFHOST_FILE), 1);
    EXPECT_EQ(x_file_write(out.get(), "head", 4), 4u);
    EXPECT_EQ(x_file_write(out.get(), big.data(), big.size()), big.size());
    char buffer[4];
    EXPECT_EQ(x_file_read(out.get(), buffer, 4), 0u);  // a write handle does not read
  }
  EXPECT_EQ(refhost_files_opened(), 1);
  EXPECT_EQ(refhost_files_closed(), 1);
  EXPECT_EQ(test::ReadFileBytes(path).size(), 4 + big.size());

  FileHandle in(path, TN_TEXT("rb"));
  ASSERT_NE(in.get(), nullptr);
  EXPECT_EQ(x_file_write(in.get(), "x", 1), 0u);  // a read handle does not write
  char head[4];
  ASSERT_EQ(x_file_read(in.get(), head, 4), 4u);
  EXPECT_EQ(std::string(head, 4), "head");
  std::vector<unsigned char> back(big.size());
  ASSERT_EQ(x_file_read(in.get(), back.data(), back.size()), big.size());
  EXPECT_EQ(back, big);
  EXPECT_EQ(x_file_read(in.get(), head, 4), 0u);  // at the end

  // Seeking: forward only, not past the end of a read handle.
  FileHandle seek(path, TN_TEXT("rb"));
  // The read handle stands at 2 after the first seek, so size - 1 more would lead to size + 1 and
  // is refused. Reading "ad" moves it to 4, and size - 4 then lands exactly on the end, which is
  // allowed.
  const auto size = static_cast<uint32_t>(4 + big.size());
  EXPECT_NE(x_file_seek(seek.get(), 0, 0), 0);
  EXPECT_NE(x_file_seek(seek.get(), 0, 2), 0);
  EXPECT_EQ(x_file_seek(seek.get(), 2, 1), 0);
  EXPECT_NE(x_file_seek(seek.get(), size - 1, 1), 0);  // one past the end
  EXPECT_EQ(x_file_read(seek.get(), head, 2), 2u);     // the failed seek did not move
  EXPECT_EQ(std::string(head, 2), "ad");
  EXPECT_EQ(x_file_seek(seek.get(), size - 4, 1), 0);  // exactly to the end
  EXPECT_EQ(x_file_read(seek.get(), head, 1), 0u);
  // Refused calls and calls at the end count too. The six reads include the one on the write
  // handle and two that gave 0 bytes; the three writes include the one on the read handle.
  EXPECT_EQ(refhost_read_count(), 6);
  EXPECT_EQ(refhost_write_count(), 3);
}

// Writes of several MiB go straight or through a realigning buffer, by how
// the file position and the memory address lie within a page: every pairing
// of the two writes the same bytes.
TEST_F(RefhostFiles, LargeWritesKeepEveryByteWhateverTheirAlignment) {
  std::vector<unsigned char> source((9 << 20) + 4096 + 77);
  // i * 131 alone repeats every 256 bytes, so data displaced by a whole page of 4096 would look
  // right. Adding the page number i >> 12 makes neighbouring pages differ.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  // The source is longer than n by 4096 + 77 - 13 = 4160 bytes, so even the start at 4000 stays
  // inside it.
  const size_t n = (9 << 20) + 13;
  for (size_t head : {0, 22, 100}) {
    for (size_t from : {0, 5, 22, 4000}) {
      SCOPED_TRACE("head " + std::to_string(head) + ", from " + std::to_string(from));
      const auto path = TempPath("large.bin");
      {
        FileHandle out(path, TN_TEXT("wb"));
        ASSERT_NE(out.get(), nullptr);
        const std::vector<unsigned char> start(head, 0xA5);
        ASSERT_EQ(x_file_write(out.get(), start.data(), head), head);
        ASSERT_EQ(x_file_write(out.get(), source.data() + from, n), n);
        ASSERT_EQ(x_file_write(out.get(), "end", 3), 3u);
      }
      std::vector<unsigned char> expected(head, 0xA5);
      expected.insert(expected.end(), source.begin() + from, source.begin() + from + n);
      expected.insert(expected.end(), {'e', 'n', 'd'});
      // Compares inside EXPECT_TRUE, since EXPECT_EQ would try to print vectors of over 9 MiB when
      // they differ.
      EXPECT_TRUE(test::ReadFileBytes(path) == expected);
    }
  }
}

TEST_F(RefhostFiles, InjectedReadAndWriteFailuresHitTheNthCallOnce) {
  const auto path = TempPath("faults.bin");
  {
    FileHandle out(path, TN_TEXT("wb"));
    ASSERT_NE(out.get(), nullptr);
    // Counts from this call: "a" is accepted, "b" is refused whole, and the writes after it work
    // again, so the file holds "acd".
    refhost_fail_write(2);
    EXPECT_EQ(x_file_write(out.get(), "a", 1), 1u);
    EXPECT_EQ(x_file_write(out.get(), "b", 1), 0u);
    EXPECT_EQ(x_file_write(out.get(), "c", 1), 1u);
    EXPECT_EQ(x_file_write(out.get(), "d", 1), 1u);
  }
  EXPECT_EQ(test::ReadFileBytes(path), (std::vector<unsigned char>{'a', 'c', 'd'}));
  FileHandle in(path, TN_TEXT("rb"));
  ASSERT_NE(in.get(), nullptr);
  refhost_fail_read(1);
  char c = 0;
  EXPECT_EQ(x_file_read(in.get(), &c, 1), 0u);
  EXPECT_EQ(x_file_read(in.get(), &c, 1), 1u);
  EXPECT_EQ(c, 'a');
  refhost_fail_read(2);
  refhost_fail_read(0);  // switched off again
  EXPECT_EQ(x_file_read(in.get(), &c, 1), 1u);
  EXPECT_EQ(x_file_read(in.get(), &c, 1), 1u);
  EXPECT_EQ(c, 'd');

  // The n-th allocation of any kind, counted from the call.
  const TnString name = test::Text(path.string());
  const int64_t before = refhost_allocation_count();
  // Each of the four calls below makes one allocation, so the third, the open, is refused. The
  // refused one counts as well, which is why the difference is 4. The name is converted beforehand
  // to keep that out of the count.
  refhost_fail_allocation(3);
  void* first = x_malloc(1);
  x_buf* second = x_buf_str(TN_TEXT("s"));
  FileHandle third(name, TN_TEXT("rb"));
  FileHandle fourth(name, TN_TEXT("rb"));
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third.get(), nullptr);
  EXPECT_NE(fourth.get(), nullptr);
  EXPECT_EQ(refhost_allocation_count() - before, 4);
  x_free(first);
  ReleaseString(second);
}

TEST_F(RefhostFiles, FailuresGiveTheSystemsReason) {
  refhost_clear_file_error();
  EXPECT_STREQ(refhost_last_file_error(), "");
  EXPECT_EQ(x_file_open(test::Text(TempPath("missing.bin").string()).c_str(), TN_TEXT("rb"), 0), nullptr);
  EXPECT_STREQ(refhost_last_file_error(), std::strerror(ENOENT));
  // No clearing in between: a new failure has to replace the reason kept from the one before.
  EXPECT_EQ(x_file_open(test::Text(TempPath("").string()).c_str(), TN_TEXT("wb"), 0), nullptr);
#ifdef _WIN32
  EXPECT_STREQ(refhost_last_file_error(), std::strerror(EACCES));  // what Windows says of a folder
#else
  EXPECT_STREQ(refhost_last_file_error(), std::strerror(EISDIR));
#endif
  refhost_clear_file_error();
  EXPECT_STREQ(refhost_last_file_error(), "");
}

#ifndef _WIN32
// A size limit (as `ulimit -f` sets) refuses space as a full disk does: the
// write that would pass it answers short, what was accepted before it reaches
// the file at the close, and the space reserved ahead is given back.
TEST_F(RefhostFiles, AGatheredWriteBeyondTheSpaceAnswersShort) {
  // A multiple of the 100-byte pieces, so exactly 3000 writes fit and the next one has no room at
  // all.
  constexpr rlim_t kLimit = 300000;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kLimit) GTEST_SKIP() << "the size limit is below the test's";
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
  // EFBIG instead, which is the answer under test.
  void (*const saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Lowers only the soft limit; a hard limit lowered by an ordinary user could not be raised again
  // afterwards.
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  const auto path = TempPath("limited.bin");
  const std::vector<unsigned char> piece(100, 'x');
  size_t accepted = 0;
  int close_rc = -1;
  {
    refhost_clear_file_error();
    x_file* out = x_file_open(test::Text(path.string()).c_str(), TN_TEXT("wb"), 0);
    ASSERT_NE(out, nullptr);
    while (accepted <= kLimit && x_file_write(out, piece.data(), piece.size()) == piece.size()) accepted += piece.size();
    const std::vector<unsigned char> large(8 << 20);  // a write that goes to the file at once is refused alike
    EXPECT_EQ(x_file_write(out, large.data(), large.size()), 0u);
    close_rc = x_file_close(out);
  }
  // The limit holds for the whole process, so it is lifted before the checks, whose own output may
  // go to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  // If the limit did not work, the loop would stop by itself at 300100 and fail here, not go on
  // filling the disk.
  EXPECT_EQ(accepted, kLimit);
  EXPECT_STREQ(refhost_last_file_error(), std::strerror(EFBIG));
  // The refused writes were already answered short and the accepted bytes all reached the file, so
  // the close succeeds.
  EXPECT_EQ(close_rc, 0);
  EXPECT_EQ(std::filesystem::file_size(path), kLimit);
}

// What fails only at the close (here a size limit lowered after the writes
// were accepted) is counted and gives its reason, for a tool to check.
TEST_F(RefhostFiles, AFailedCloseIsCountedWithItsReason) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*const saved_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  const auto path = TempPath("closed.bin");
  x_file* out = x_file_open(test::Text(path.string()).c_str(), TN_TEXT("wb"), 0);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(x_file_write(out, "gathered", 8), 8u);
  // Eight bytes are gathered and accepted before the limit drops to 4, so only the close can
  // discover that they do not fit. Four of them still reach the file.
  rlimit limited = saved;
  limited.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  refhost_clear_file_error();
  const int64_t failed = refhost_failed_closes();
  const int rc = x_file_close(out);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(refhost_failed_closes(), failed + 1);
  EXPECT_STREQ(refhost_last_file_error(), std::strerror(EFBIG));
  // The handle is gone even though its close failed. Closing it a second time to try again would
  // be a bad close.
  EXPECT_EQ(refhost_live(REFHOST_FILE), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 4u);  // what was written; the reservation is given back
}

// A device cannot reserve: it is written through, so its failure is the write's.
TEST_F(RefhostFiles, AWriteToAFullDeviceAnswersShort) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  refhost_clear_file_error();
  FileHandle out(TnString(TN_TEXT("/dev/full")), TN_TEXT("wb"));
  ASSERT_NE(out.get(), nullptr);
  EXPECT_EQ(x_file_write(out.get(), "abc", 3), 0u);
  EXPECT_STREQ(refhost_last_file_error(), std::strerror(ENOSPC));
  const int64_t failed = refhost_failed_closes();
  // Closes by hand, because the count has to be compared after the close and the destructor would
  // come too late.
  out.Close();
  EXPECT_EQ(refhost_failed_closes(), failed);  // nothing was left to fail there
}
#endif

// ---- saves committed whole ----

// The names in folder.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives names in no fixed order; sorting makes the result comparable with a
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// In the mode tnmap uses, a save's new file takes the old one's place only
// when every write and the close succeeded, and only when the caller that
// holds saves says so; otherwise the old file stays and nothing is left. The
// new file has no name while it is written where the system allows it.
TEST_F(RefhostFiles, CommittedSavesPutAWholeFileInPlaceOrLeaveTheOldOne) {
  enum class Step { kClose, kFailWrite, kHoldThenRemove, kHoldThenPutInPlace, kFailClose };
  struct Case {
    const char* name;
    Step step;
    bool replaced;
  };
  // The first column becomes part of the folder name, so each case in each mode works in a folder
  // of its own, and a file left behind by one cannot hide in another.
  const Case cases[] = {
      {"complete", Step::kClose, true},
      {"a write fails", Step::kFailWrite, false},
      {"held, then removed", Step::kHoldThenRemove, false},
      {"held, then put in place", Step::kHoldThenPutInPlace, true},
#ifndef _WIN32
      {"the close fails (a size limit)", Step::kFailClose, false},
#endif
  };
  refhost_commit_saves(1);
  for (const bool unnamed : {true, false}) {
    refhost_unnamed_files(unnamed ? 1 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
      const auto folder = TempPath(std::string(c.name) + (unnamed ? " unnamed" : " named"));
      std::filesystem::create_directories(folder);
      const auto path = folder / "out.bin";
      test::WriteFileBytes(path, {'o', 'l', 'd'});
      const int64_t failed_closes = refhost_failed_closes();
      // The hold is asked for before the open. After a good close, the new file then waits for
      // refhost_settle_saves to decide about it.
      if (c.step == Step::kHoldThenRemove || c.step == Step::kHoldThenPutInPlace) refhost_hold_saves();
      x_file* out = x_file_open(test::Text(path.string()).c_str(), TN_TEXT("wb"), 0);
      ASSERT_NE(out, nullptr);
      // "ne" goes through and "w" is refused, which leaves a new file that is incomplete but not
      // empty. It must not replace the old one.
      if (c.step == Step::kFailWrite) refhost_fail_write(2);
      EXPECT_EQ(x_file_write(out, "ne", 2), 2u);
      EXPECT_EQ(x_file_write(out, "w", 1), c.step == Step::kFailWrite ? 0u : 1u);
      // While it is written, a new file beside the old one, with a name or not.
      const size_t names = unnamed && test::UnnamedFilesIn(folder) ? 1 : 2;
      // One name means the new file is written without one; two mean it lies beside the old file
      // under a name of its own, as it must where the system or the folder does not support
      // unnamed files.
      EXPECT_EQ(NamesIn(folder).size(), names);
      int rc = 0;
#ifndef _WIN32
      rlimit saved{};
      void (*saved_handler)(int) = nullptr;
      if (c.step == Step::kFailClose) {
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // One byte of room for the three gathered ones makes the close fail, after both writes
        // were accepted.
        limited.rlim_cur = 1;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      }
      rc = x_file_close(out);
      if (c.step == Step::kFailClose) {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);
      }
#else
      rc = x_file_close(out);
#endif
      // In this mode a refused write makes the close fail too, so a caller that looks only at the
      // close still learns that the file was not replaced.
      const bool close_fails = c.step == Step::kFailWrite || c.step == Step::kFailClose;
      EXPECT_EQ(rc != 0, close_fails);
      EXPECT_EQ(refhost_failed_closes() - failed_closes, close_fails ? 1 : 0);
      if (c.step == Step::kHoldThenRemove || c.step == Step::kHoldThenPutInPlace) {
        EXPECT_EQ(test::ReadFileBytes(path), (std::vector<unsigned char>{'o', 'l', 'd'}));  // not yet
        // 1 puts the held file in place and 0 removes it; both answer 0 when they succeed. Until
        // this call the old content stays readable, although the close has already succeeded.
        EXPECT_EQ(refhost_settle_saves(c.step == Step::kHoldThenPutInPlace ? 1 : 0), 0);
      }
      EXPECT_EQ(test::ReadFileBytes(path), c.replaced ? (std::vector<unsigned char>{'n', 'e', 'w'})
                                                      : (std::vector<unsigned char>{'o', 'l', 'd'}));
      // Whatever the outcome, only the target name may remain: a leftover temporary file would
      // appear here as a second entry.
      EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"out.bin"});
      EXPECT_EQ(refhost_live(REFHOST_FILE), 0);
    }
  }
  refhost_unnamed_files(1);
  // Puts back the mode the other file tests rely on, in which a write goes straight to the named
  // file.
  refhost_commit_saves(0);
}

TEST_F(RefhostDeathTest, ClosingAHandleThatIsNotOpenIsCountedNotFatal) {
  // In a child process, so the count does not outlive this test.
  const auto path = TempPath("twice.bin");
  // Of the four closes the first is good; the repeated one, the one on a foreign pointer and the
  // one on null each count as bad and not as closed. The parent cannot see the child's counters,
  // so the child compares them and reports by its exit code.
  EXPECT_EXIT(
      {
        x_file* file = x_file_open(test::Text(path.string()).c_str(), TN_TEXT("wb"), 0);
        const int64_t before = refhost_bad_closes();
        x_file_close(file);
        x_file_close(file);
        int foreign = 0;
        x_file_close(reinterpret_cast<x_file*>(&foreign));
        x_file_close(nullptr);
        std::exit(file != nullptr && refhost_bad_closes() - before == 3 && refhost_files_closed() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- compound-file streams ----

// A compound file written by the platform's own writer, opened as the
// module's platform layer opens one.
class CompoundFile {
 public:
  CompoundFile(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::vector<unsigned char>>>& streams) {
    EXPECT_TRUE(test::WriteCompoundFile(path, streams));
    storage_ = CompoundStorageOpen(test::Text(path.string()).c_str(), TN_TEXT("Container 1"));
    EXPECT_NE(storage_, nullptr);
  }
  ~CompoundFile() { CompoundStorageRelease(storage_); }
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;
  void* storage() const { return storage_; }

 private:
  void* storage_ = nullptr;
};

constexpr uint32_t kShareExclusive = 0x10;

std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> bytes(n);
  // 251 is prime and does not divide a sector size, so data read from the wrong sector shows as a
  // difference.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i % 251);
  return bytes;
}

TEST_F(RefhostStreams, ReadSkipAndCloseSmallAndLargeStreams) {
  const std::vector<unsigned char> small = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<unsigned char> large = Pattern(10000);  // beyond the small-stream limit of 4096
  CompoundFile compound(TempPath("c.ole"), {{"Container 1", small}, {"Large", large}});
  ASSERT_NE(compound.storage(), nullptr);

  x_file* s = x_file_stream_open(compound.storage(), TN_TEXT("Container 1"), kShareExclusive, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(refhost_live(REFHOST_FILE), 1);
  unsigned char buffer[16] = {};
  ASSERT_EQ(x_file_read(s, buffer, 4), 4u);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
  // Four bytes read and three skipped leave the stream at 7 of 10. Skipping four more would pass
  // the end, so that is refused without moving, and a read of 16 answers the 3 bytes left.
  EXPECT_EQ(x_file_seek(s, 3, 1), 0);
  EXPECT_NE(x_file_seek(s, 4, 1), 0);  // past the end
  EXPECT_NE(x_file_seek(s, 0, 0), 0);
  ASSERT_EQ(x_file_read(s, buffer, 16), 3u);  // what is left
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 3), (std::vector<unsigned char>{8, 9, 10}));
  EXPECT_EQ(x_file_write(s, buffer, 1), 0u);
  EXPECT_EQ(x_file_close(s), 0);

  x_file* l = x_file_stream_open(compound.storage(), TN_TEXT("Large"), kShareExclusive, 0);
  ASSERT_NE(l, nullptr);
  std::vector<unsigned char> head(100);
  ASSERT_EQ(x_file_read(l, head.data(), head.size()), head.size());
  EXPECT_EQ(head, std::vector<unsigned char>(large.begin(), large.begin() + 100));
  EXPECT_EQ(x_file_seek(l, 5000, 1), 0);
  // 100 bytes read and 5000 skipped make 5100, so 4900 remain. They come back in one read although
  // they lie in many sectors.
  std::vector<unsigned char> rest(large.size() - 5100);
  ASSERT_EQ(x_file_read(l, rest.data(), rest.size()), rest.size());
  EXPECT_EQ(rest, std::vector<unsigned char>(large.begin() + 5100, large.end()));
  refhost_fail_read(1);
  EXPECT_EQ(x_file_read(l, head.data(), 1), 0u);
  x_file_close(l);

  EXPECT_EQ(x_file_stream_open(compound.storage(), TN_TEXT("Container 2"), kShareExclusive, 0), nullptr);
  EXPECT_EQ(x_file_stream_open(nullptr, TN_TEXT("Container 1"), kShareExclusive, 0), nullptr);
  EXPECT_EQ(x_file_stream_open(compound.storage(), TN_TEXT("Container 1"), kShareExclusive | 0x2, 0), nullptr);
  refhost_fail_allocation(1);
  EXPECT_EQ(x_file_stream_open(compound.storage(), TN_TEXT("Container 1"), kShareExclusive, 0), nullptr);
  // Only the two good opens count. An unknown name, null storage, another access mode and refused
  // memory each gave null and left nothing to close.
  EXPECT_EQ(refhost_files_opened(), 2);
  EXPECT_EQ(refhost_files_closed(), 2);
}

// ---- registry ----

int64_t FirstCallback(void*, int32_t, int32_t, ScriptValue*, CallStatus*) { return 1; }
// Answers something else than the first callback, so even a linker that merges identical functions
// keeps two addresses for the registry test to tell apart.
int64_t SecondCallback(void*, int32_t, int32_t, ScriptValue*, CallStatus*) { return 2; }

TEST_F(RefhostRegistry, TypesHandlesAndRefusals) {
  constexpr int kType = 7001;
  // The registry outlives a single test, so the counts below are compared with what was there
  // before and not with fixed numbers.
  const size_t registered = refhost_registered_count();
  EXPECT_EQ(obj_register_type(kType, TN_TEXT("OBJ_FIRST"), FirstCallback), 1);
  EXPECT_EQ(obj_register_type(kType, TN_TEXT("OBJ_SECOND"), SecondCallback), 1);
  ASSERT_EQ(refhost_registered_count(), registered + 2);
  EXPECT_EQ(refhost_registered_type_id(registered), kType);
  EXPECT_EQ(TnString(refhost_registered_name(registered)), TN_TEXT("OBJ_FIRST"));
  EXPECT_EQ(refhost_registered_callback(registered), FirstCallback);
  // Registering a type again adds a second entry and does not replace the first. The list keeps
  // both in order, while a lookup by type finds the newest.
  EXPECT_EQ(refhost_callback_for(kType), SecondCallback);  // the latest registration
  EXPECT_EQ(refhost_callback_for(kType + 1), nullptr);

  int a = 0, b = 0, c = 0;
  const size_t live = refhost_live_handles();
  const int first = obj_new_handle(kType, &a, TN_TEXT("First"));
  const int second = obj_new_handle(kType, &b, TN_TEXT("Second"));
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(refhost_instance_for(first), &a);
  EXPECT_EQ(TnString(refhost_display_name_for(second)), TN_TEXT("Second"));
  EXPECT_EQ(refhost_live_handles(), live + 2);

  for (int refusal : {0, -5}) {
    // The next new handle gets this answer as it stands, 0 or negative. The instance offered is
    // still recorded, so a test can check what happened to an object whose handle was refused.
    refhost_next_handle_answer(refusal);
    EXPECT_EQ(obj_new_handle(kType, &c, TN_TEXT("Refused")), refusal);
    EXPECT_EQ(refhost_last_new_handle_instance(), &c);
    EXPECT_EQ(refhost_live_handles(), live + 2);  // nothing registered
  }
  const int third = obj_new_handle(kType, &c, TN_TEXT("Third"));  // the refusal held once only
  // Refused asks use up no number, so the third handle directly follows the second.
  EXPECT_EQ(third, second + 1);

  const size_t freed = refhost_freed_count();
  EXPECT_EQ(obj_free_handle(first), 1);
  EXPECT_EQ(obj_free_handle(first), 0);  // not live any more
  // The second release is answered 0 but is still logged, so a test can notice a handle that was
  // freed twice.
  ASSERT_EQ(refhost_freed_count(), freed + 2);
  EXPECT_EQ(refhost_freed_handle(freed), first);
  EXPECT_EQ(refhost_instance_for(first), nullptr);
  EXPECT_EQ(refhost_instance_for(second), &b);
  EXPECT_EQ(obj_new_handle(kType, &a, TN_TEXT("Again")), third + 1);  // handles are not reused
  obj_free_handle(second);
  obj_free_handle(third);
  // This is the handle made under the name "Again". With it released, the live count returns to
  // the baseline for the tests that follow.
  obj_free_handle(third + 1);
  EXPECT_EQ(refhost_live_handles(), live);
}

}  // namespace
