// Loading a Container from the stream "Container 1" of a compound file. The
// compound files are made by an independent writer, the `gsf createole`
// command, which stores the files of a folder as streams of the same name.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/behaviour/value_files.h"
#include "tests/support/host.h"

namespace {

using test::Call;
using test::kUntouched;
using test::Module;
using test::Object;
using test::Value;
using value_files::ContainerContents;
using value_files::Describe;
using value_files::WithPath;
using Bytes = std::vector<unsigned char>;
using Contents = std::vector<std::string>;

class CompoundFileTest : public test::HostTest {
 protected:
  // A compound file at TempPath(name) holding one stream per entry.
  std::filesystem::path MakeCompound(const std::string& name,
                                     const std::vector<std::pair<std::string, Bytes>>& streams) {
    const std::filesystem::path folder = TempPath(name + ".streams");
    std::filesystem::create_directories(folder);
    std::string command = "cd '" + folder.string() + "' && gsf createole '" + TempPath(name).string() + "'";
    for (const auto& [stream, bytes] : streams) {
      test::WriteFileBytes(folder / stream, bytes);
      command += " '" + stream + "'";
    }
    command += " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return TempPath(name);
  }

  // The bytes of a Container holding values, saved as a plain file.
  Bytes SavedBytes(const std::vector<const Value*>& values) {
    test::Args args;
    for (const Value* v : values) args.Add(*v);
    Object c(Module().container, args);
    EXPECT_EQ(WithPath(c, CN_SAVE, TempPath("plain.tnv")).result, 1);
    return test::ReadFileBytes(TempPath("plain.tnv"));
  }
};

// Small streams live in the compound file's mini-stream, large ones (4096
// bytes and more) in sectors of their own; both read like the plain file.
TEST_F(CompoundFileTest, TheStreamContainer1LoadsLikeThePlainFile) {
  Value one = Value::Number(1);
  Value ab = Value::Strings(1, 2, {"ab", Value::NullString()});
  Value many = Value::Real(1, 1000, std::vector<double>(1000, 0.5));
  struct Case {
    const char* what;
    std::vector<const Value*> values;
  };
  const std::vector<Case> cases = {{"small", {&one, &ab}}, {"large", {&many, &ab}}};
  for (const Case& k : cases) {
    Contents expected;
    for (const Value* v : k.values) expected.push_back(Describe(*v));
    const Bytes bytes = SavedBytes(k.values);
    EXPECT_EQ(bytes.size() > 4096, std::string(k.what) == "large");
    const auto path = MakeCompound(std::string(k.what) + ".ole", {{"Other", {1, 2, 3}}, {"Container 1", bytes}});

    Object c(Module().container);
    refhost_reset_counters();
    const Call loaded = WithPath(c, CN_LOAD, path);
    EXPECT_EQ(loaded.result, 1) << k.what;
    EXPECT_EQ(loaded.error_code, kUntouched) << k.what;
    EXPECT_EQ(refhost_files_opened(), 1) << k.what;
    EXPECT_EQ(refhost_files_closed(), 1) << k.what;
    EXPECT_EQ(refhost_live(REFHOST_FILE), 0) << k.what;
    EXPECT_EQ(ContainerContents(c), expected) << k.what;
    EXPECT_EQ(Traces(), std::vector<std::string>{}) << k.what;
  }
}

TEST_F(CompoundFileTest, ACompoundFileWithoutTheStreamIsTracedAndLoadsNothing) {
  const auto path = MakeCompound("other.ole", {{"Container 2", SavedBytes({})}});
  Value seven = Value::Number(7);
  test::Args args{&seven};
  Object c(Module().container, args);
  refhost_reset_counters();
  const Call loaded = WithPath(c, CN_LOAD, path);
  EXPECT_EQ(loaded.result, 0);
  EXPECT_EQ(loaded.error_code, kUntouched);
  EXPECT_EQ(Traces(), std::vector<std::string>{"can not open stream Container 1"});
  EXPECT_EQ(refhost_files_opened(), 0);
  EXPECT_EQ(ContainerContents(c), Contents{Describe(seven)});
}

// A stream that ends early keeps what was read; a file that only begins like
// a compound file fails without a trace.
TEST_F(CompoundFileTest, ADamagedStreamOrStorageAnswersZero) {
  Value one = Value::Number(1);
  Value two = Value::Number(2);
  Bytes cut = SavedBytes({&one, &two});
  cut.resize(cut.size() - 5);
  const auto truncated = MakeCompound("cut.ole", {{"Container 1", cut}});
  Object c(Module().container);
  refhost_reset_counters();
  EXPECT_EQ(WithPath(c, CN_LOAD, truncated).result, 0);
  EXPECT_EQ(ContainerContents(c), Contents{Describe(one)});
  EXPECT_EQ(refhost_files_opened(), 1);
  EXPECT_EQ(refhost_files_closed(), 1);

  Bytes damaged = test::ReadFileBytes(truncated);
  std::fill(damaged.begin() + 8, damaged.end(), 0xEE);  // the signature stays
  test::WriteFileBytes(TempPath("damaged.ole"), damaged);
  refhost_trace_clear();
  EXPECT_EQ(WithPath(c, CN_LOAD, TempPath("damaged.ole")).result, 0);
  EXPECT_EQ(Traces(), std::vector<std::string>{});
  EXPECT_EQ(ContainerContents(c), Contents{Describe(one)});
}

TEST_F(CompoundFileTest, ARefusedAllocationOrReadAtAnyStepClosesTheStreamOnce) {
  Value one = Value::Number(1);
  Value ab = Value::String("ab");
  const auto path = MakeCompound("c.ole", {{"Container 1", SavedBytes({&one, &ab})}});
  const Contents all = {Describe(one), Describe(ab)};
  Value path_arg = Value::String(path.string());
  for (auto inject : {refhost_fail_allocation, refhost_fail_read}) {
    bool loaded = false;
    for (int64_t k = 1; k < 100 && !loaded; ++k) {
      Object c(Module().container);
      refhost_reset_counters();
      inject(k);
      const Call call = value_files::Member(c, CN_LOAD, {&path_arg});
      refhost_reset_counters();
      loaded = call.result == 1;
      const Contents got = ContainerContents(c);
      ASSERT_LE(got.size(), all.size()) << "step " << k;
      EXPECT_EQ(got, Contents(all.begin(), all.begin() + static_cast<long>(got.size()))) << "step " << k;
      EXPECT_EQ(refhost_live(REFHOST_FILE), 0) << "step " << k;
    }
    EXPECT_TRUE(loaded);
  }
}

}  // namespace
