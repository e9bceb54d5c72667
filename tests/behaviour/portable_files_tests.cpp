// Value files are the same on every platform. A Container and a Map holding a
// value of each type save to exactly the bytes of the committed fixtures, in
// the Linux and the Windows build alike; and a compound file written by ole32
// itself (container_values.cfb: the stream "Container 1" holding
// container_values.tnv) loads like its plain stream, through libgsf off
// Windows and the system's structured storage on it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/behaviour/value_files.h"
#include "tests/support/host.h"
#include "tests/support/platform.h"

namespace {

using test::Module;
using test::Object;
using test::Value;
using value_files::ContainerContents;
using value_files::Describe;
using value_files::MapContents;
using value_files::Member;
using value_files::WithPath;
using Bytes = std::vector<unsigned char>;

std::filesystem::path Fixture(const std::string& name) { return std::filesystem::path(TN_MAP_FIXTURES) / name; }

// The values of the fixtures, one of each type, with the elements whose bytes
// could differ between platforms: signed zero and extremes, a null element,
// non-ASCII and non-BMP text. Made inside each test, so they are released
// before the test's end checks that nothing is left.
struct Values {
  Value real = Value::Real(2, 3, {1.5, -0.0, 1e-300, 1e300, -7.25, 3});
  Value text = Value::Strings(1, 3, {Value::NullString(), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "\xF0\x9F\x98\x80"});
  Value complex = Value::Complex(1, 2, {{0.5, -2}, {-0.0, 1e10}});
  std::vector<const Value*> all() const { return {&real, &text, &complex}; }
  std::vector<std::string> Described() const {
    std::vector<std::string> out;
    for (const Value* v : all()) out.push_back(Describe(*v));
    return out;
  }
};

using PortableFileTest = test::HostTest;

TEST_F(PortableFileTest, ContainerAndMapSaveToTheFixturesBytes) {
  const Values values;
  Object c(Module().container);
  for (const Value* v : values.all()) ASSERT_EQ(Member(c, CN_APPEND, {v}).result, 1);
  ASSERT_EQ(WithPath(c, CN_SAVE, TempPath("container_values.tnv")).result, 1);
  EXPECT_EQ(test::ReadFileBytes(TempPath("container_values.tnv")), test::ReadFileBytes(Fixture("container_values.tnv")));

  Object m(Module().map);
  const std::vector<std::string> keys = {"real", "Schl\xC3\xBC" "ssel \xE2\x82\xAC", "complex"};
  for (size_t i = 0; i < keys.size(); ++i) {
    Value key = Value::String(keys[i]);
    ASSERT_EQ(Member(m, MAP_SET, {&key, values.all()[i]}).result, 1) << keys[i];
  }
  ASSERT_EQ(WithPath(m, MAP_SAVE, TempPath("map_values.tnv")).result, 1);
  EXPECT_EQ(test::ReadFileBytes(TempPath("map_values.tnv")), test::ReadFileBytes(Fixture("map_values.tnv")));

  Object back(Module().map);
  ASSERT_EQ(WithPath(back, MAP_LOAD, Fixture("map_values.tnv")).result, 1);
  EXPECT_EQ(MapContents(back), MapContents(m));
}

TEST_F(PortableFileTest, ACompoundFileWrittenByOle32LoadsLikeItsPlainStream) {
  const Values values;
  Object plain(Module().container);
  ASSERT_EQ(WithPath(plain, CN_LOAD, Fixture("container_values.tnv")).result, 1);
  EXPECT_EQ(ContainerContents(plain), values.Described());

  Object compound(Module().container);
  refhost_reset_counters();
  ASSERT_EQ(WithPath(compound, CN_LOAD, Fixture("container_values.cfb")).result, 1);
  EXPECT_EQ(refhost_files_opened(), 1);
  EXPECT_EQ(refhost_files_closed(), 1);
  EXPECT_EQ(ContainerContents(compound), values.Described());
  EXPECT_TRUE(Traces().empty());
}

// Compound files the platform's own writer makes now (ole32 on Windows,
// libgsf off it): the stream "Container 1" and no other is read, a file
// without it is traced and loads nothing, a damaged one loads nothing.
TEST_F(PortableFileTest, OnlyTheStreamContainer1OfASoundStorageLoads) {
  const Values values;
  const Bytes stream = test::ReadFileBytes(Fixture("container_values.tnv"));
  const Bytes other = test::ReadFileBytes(Fixture("map_values.tnv"));
  ASSERT_TRUE(test::WriteCompoundFile(TempPath("with.cfb"), {{"Container 2", other}, {"Container 1", stream}}));
  ASSERT_TRUE(test::WriteCompoundFile(TempPath("without.cfb"), {{"Container 2", stream}}));

  Object c(Module().container);
  ASSERT_EQ(WithPath(c, CN_LOAD, TempPath("with.cfb")).result, 1);
  EXPECT_EQ(ContainerContents(c), values.Described());

  Object empty(Module().container);
  EXPECT_EQ(WithPath(empty, CN_LOAD, TempPath("without.cfb")).result, 0);
  EXPECT_EQ(ContainerContents(empty), std::vector<std::string>{});
  EXPECT_EQ(Traces(), std::vector<std::string>{"can not open stream Container 1"});

  // A storage damaged past its signature fails to open: 0, no trace.
  Bytes damaged = test::ReadFileBytes(TempPath("with.cfb"));
  std::fill(damaged.begin() + 8, damaged.end(), 0xEE);
  test::WriteFileBytes(TempPath("damaged.cfb"), damaged);
  refhost_trace_clear();
  EXPECT_EQ(WithPath(empty, CN_LOAD, TempPath("damaged.cfb")).result, 0);
  EXPECT_EQ(ContainerContents(empty), std::vector<std::string>{});
  EXPECT_EQ(Traces(), std::vector<std::string>{});
}

// A real or complex record claiming far more than its file holds asks the
// host for nothing near the claim, from a plain file (the size from the
// system) and from a compound file's stream (the size from the storage), in
// both builds. A claim the file holds is read.
TEST_F(PortableFileTest, AClaimBeyondTheFileAsksTheHostForNothingOfItsSize) {
  const Bytes header = {0xFF, 0x31, 0x23, 0x02, 0x03, 0x00};
  const auto record = [&](unsigned char tag, const Bytes& shape, size_t element_bytes) {
    Bytes out = header;
    out.push_back(tag);
    out.push_back(0);  // the length, which no reader uses
    out.insert(out.end(), shape.begin(), shape.end());
    out.insert(out.end(), element_bytes, 0);
    return out;
  };
  const Bytes one_by_many = {1, 0, 0, 0, 0, 0, 0, 0x60};  // 1 x 0x60000000: 12 GiB of reals, 24 of complexes
  const Bytes one_by_one = {1, 0, 0, 0, 1, 0, 0, 0};
  Bytes held = record(4, one_by_one, 8);
  held.insert(held.end(), {0x1A, 0x00});
  struct Case {
    const char* what;
    Bytes bytes;
    int64_t result;
  };
  const Case cases[] = {
      {"real", record(4, one_by_many, 32), 0},
      {"complex", record(6, one_by_many, 32), 0},
      {"real, held", held, 1},
  };
  for (const Case& c : cases) {
    test::WriteFileBytes(TempPath("claim.tnv"), c.bytes);
    ASSERT_TRUE(test::WriteCompoundFile(TempPath("claim.cfb"), {{"Container 1", c.bytes}}));
    struct Load {
      const char* file;
      bool map;  // a Map loads plain files only
    };
    for (const Load& load : {Load{"claim.tnv", false}, Load{"claim.tnv", true}, Load{"claim.cfb", false}}) {
      Object object(load.map ? Module().map : Module().container);
      refhost_reset_counters();
      const int32_t member = load.map ? int32_t{MAP_LOAD} : int32_t{CN_LOAD};
      EXPECT_EQ(WithPath(object, member, TempPath(load.file)).result, c.result) << c.what << ", " << load.file;
      EXPECT_LT(refhost_largest_allocation(), size_t{64} << 10) << c.what << ", " << load.file << (load.map ? ", Map" : "");
    }
  }
}

}  // namespace
