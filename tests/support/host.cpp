/*
 * Sits between the tests and the client layer: it builds argument values, calls object callbacks,
 * decodes what they return and gives each test its own directory. Callbacks come from the module,
 * loaded once per process, and go into an Object or an Invoke call. A result travels as an integer
 * holding the address of a host record, which the reader functions decode until Release ends it.
 * The fixture checks live host allocations after every test, so results must be released before
 * the test body ends.
 */
#include "tests/support/host.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/tn_xlib.h"
#include "refhost/refhost_control.h"
#include "values/value.h"

namespace test {

// The function-local static loads the module on the first call and keeps it for the rest of the
// process. A failed load is reported as a test failure but does not stop the function, so callers
// still get a LoadedModule.
const LoadedModule& Module() {
  static const LoadedModule loaded = [] {
    LoadedModule m;
    refhost_trace_capture(1);
    refhost_trace_clear();
    const client::Module module = client::LoadModule(TN_MAP_MODULE_PATH);
    if (module.failure == client::Module::Failure::Library) ADD_FAILURE() << "cannot load the module: " << module.reason;
    if (module.failure == client::Module::Failure::Entry) ADD_FAILURE() << "the module exports no ek_autoload";
    m.autoload_result = module.autoload_result;
    m.container = module.container;
    m.map = module.map;
    // The load's traces are copied out before the clear below, so they stay readable here and do
    // not mix with a test's own.
    for (size_t i = 0; i < refhost_trace_count(); ++i) m.load_traces.emplace_back(refhost_trace_at(i));
    refhost_trace_clear();
    return m;
  }();
  return loaded;
}

TnString Text(const std::string& utf8) {
  tn_char* converted = x_utf8_to_utf16(utf8.c_str());
  if (!converted) return {};
  TnString text(converted);
  x_free(converted);
  return text;
}

std::string Utf8(TnStringView text) {
  // A view need not end in a terminator, so the text is copied to get one for the converter.
  TnString copy(text);
  char* converted = x_utf8_from_locale(copy.c_str());
  if (!converted) return "<unconvertible>";
  std::string out(converted);
  x_free(converted);
  return out;
}

// Stands for a null element in both directions: Strings leaves such an element unset and StringsOf
// returns the marker for a null pointer, so a comparison can tell null from an empty string.
const std::string& Value::NullString() {
  static const std::string marker("\x01<null element>\x01");
  return marker;
}

Value Value::Real(int rows, int cols, std::vector<double> elements) {
  Value v(VALUE_REAL_MATRIX, rows, cols);
  EXPECT_TRUE(v.made());
  EXPECT_EQ(elements.size(), v.count());
  // A count mismatch copies nothing, which keeps memcpy within both buffers; a 0x3 matrix has no
  // elements and skips it too.
  if (!elements.empty() && elements.size() == v.count())
    std::memcpy(v.reals(), elements.data(), elements.size() * sizeof(double));
  return v;
}

Value Value::Strings(int rows, int cols, const std::vector<std::string>& elements) {
  Value v(VALUE_STRING_MATRIX, rows, cols);
  EXPECT_TRUE(v.made());
  EXPECT_EQ(elements.size(), v.count());
  for (size_t i = 0; i < elements.size() && i < v.count(); ++i) {
    if (elements[i] == NullString()) continue;
    v.SetString(i, test::Text(elements[i]).c_str());
  }
  return v;
}

Value Value::Complex(int rows, int cols, std::vector<std::pair<double, double>> elements) {
  Value v(VALUE_COMPLEX_MATRIX, rows, cols);
  EXPECT_TRUE(v.made());
  EXPECT_EQ(elements.size(), v.count());
  double* out = v.reals();
  for (size_t i = 0; i < elements.size() && i < v.count(); ++i) {
    // Each pair takes two neighbouring doubles: pair 0 fills out[0] and out[1], pair 2 fills
    // out[4] and out[5].
    out[2 * i] = elements[i].first;
    out[2 * i + 1] = elements[i].second;
  }
  return v;
}

Value Value::OtherType(int32_t type) {
  Value v;
  v.record().type = type;
  v.record().matrix.count = 1;
  return v;
}

Call Invoke(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args) {
  return client::Invoke(cb, instance, op, member, args, args.count(), kUntouched);
}

// Unlike Invoke, takes the count separately, so a test can announce a number of arguments other
// than args.count().
Call InvokeCounted(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args, int32_t count) {
  return client::Invoke(cb, instance, op, member, args, count, kUntouched);
}

// The reference points into the host's record and is valid only until the result is released.
// Check for 0 first, as 0 is no record's address.
const ScriptValue& ResultValue(int64_t result) {
  return *RecordFromResult(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
}

double ResultNumber(int64_t result) {
  const ScriptValue& v = ResultValue(result);
  EXPECT_EQ(v.type, VALUE_REAL_MATRIX);
  EXPECT_EQ(v.matrix.count, 1);
  return *reinterpret_cast<const double*>(FirstElement(v.matrix, kRealElementSize));
}

std::vector<double> Reals(const ScriptValue& v) {
  EXPECT_EQ(v.type, VALUE_REAL_MATRIX);
  const auto* p = reinterpret_cast<const double*>(FirstElement(v.matrix, kRealElementSize));
  return std::vector<double>(p, p + ElementCount(v.matrix));
}

std::vector<std::pair<double, double>> Complexes(const ScriptValue& v) {
  EXPECT_EQ(v.type, VALUE_COMPLEX_MATRIX);
  const auto* p = reinterpret_cast<const double*>(FirstElement(v.matrix, kComplexElementSize));
  std::vector<std::pair<double, double>> out;
  for (size_t i = 0; i < ElementCount(v.matrix); ++i) out.emplace_back(p[2 * i], p[2 * i + 1]);
  return out;
}

std::vector<std::string> StringsOf(const ScriptValue& v) {
  EXPECT_EQ(v.type, VALUE_STRING_MATRIX);
  const auto* p = reinterpret_cast<x_buf* const*>(FirstElement(v.matrix, kStringElementSize));
  std::vector<std::string> out;
  for (size_t i = 0; i < ElementCount(v.matrix); ++i) {
    if (!p[i]) {
      out.push_back(Value::NullString());
      continue;
    }
    // The buffer's length is in bytes while the view counts tn_char units: with two-byte units, 10
    // bytes make 5.
    out.push_back(Utf8(TnStringView(XBufText(p[i]), x_buf_get_len(p[i]) / sizeof(tn_char))));
  }
  return out;
}

// i is 1-based, from 1 to the element count, so element 1 is p[0].
bool IsNullElement(const ScriptValue& v, int i) {
  const auto* p = reinterpret_cast<x_buf* const*>(FirstElement(v.matrix, kStringElementSize));
  return p[i - 1] == nullptr;
}

// The temporary owner releases the result when it goes out of scope at the end of the body.
void Release(int64_t result) { client::Result taken(client::Answer{result, 0}); }

Object::Object(ObjectCallback cb, Args& args) : object_(cb, args, kUntouched) {
  EXPECT_NE(object_.created().result, 0) << "OP_CREATE failed";
}

Object::Object(ObjectCallback cb) {
  Args none;
  object_ = client::Object(cb, none, kUntouched);
  EXPECT_NE(object_.created().result, 0) << "OP_CREATE failed";
}

// Returns 0 without a call when the object is no longer alive. A missing answer fails the test and
// also yields 0.
int64_t Object::Destroy() {
  if (!object_.alive()) return 0;
  const std::optional<int64_t> answer = object_.Destroy();
  EXPECT_TRUE(answer.has_value()) << "the host refused the handle argument of OP_DESTROY";
  return answer.value_or(0);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bytes must be separated by whitespace: "1A 00" gives 26 and 0, but "1A00" is read as one number
// and cut to the single byte 0.
std::vector<unsigned char> Hex(const std::string& hex) {
  std::vector<unsigned char> out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
  return out;
}

void HostTest::SetUp() {
  (void)Module();
  const char* base = std::getenv("TN_MAP_TEST_TMP");
  std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "tn_map_tests";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = root / (std::string(info->test_suite_name()) + "." + info->name());
  // Files left by an earlier run of the same test are removed, so a test starts with an empty
  // directory.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // The reset follows the module load, so the first test's counters do not include it.
  refhost_reset_counters();
  refhost_trace_capture(1);
  refhost_trace_clear();
}

void HostTest::TearDown() {
  refhost_reset_counters();
  for (int k = 0; k < REFHOST_KIND_COUNT; ++k)
    EXPECT_EQ(refhost_live(static_cast<RefhostKind>(k)), 0) << "live host allocations of kind " << k;
  EXPECT_EQ(refhost_bad_closes(), 0);
  refhost_trace_clear();
}

std::filesystem::path HostTest::TempPath(const std::string& name) const { return dir_ / name; }

std::vector<std::string> HostTest::Traces() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < refhost_trace_count(); ++i) out.emplace_back(refhost_trace_at(i));
  return out;
}

}  // namespace test
