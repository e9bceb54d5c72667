#include "tests/support/host.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/tn_sl.h"
#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/support/platform.h"
#include "values/value.h"

namespace test {

const LoadedModule& Module() {
  static const LoadedModule loaded = [] {
    LoadedModule m;
    refhost_trace_capture(1);
    refhost_trace_clear();
    std::string error;
    m.library = LoadSharedLibrary(TN_MAP_MODULE_PATH, &error);
    if (!m.library) {
      ADD_FAILURE() << "cannot load the module: " << error;
      return m;
    }
    auto autoload = reinterpret_cast<int (*)()>(SharedLibraryFunction(m.library, "ek_autoload"));
    if (!autoload) {
      ADD_FAILURE() << "the module exports no ek_autoload";
      return m;
    }
    m.autoload_result = autoload();
    m.container = refhost_callback_for(OBJ_CONTAINER);
    m.map = refhost_callback_for(OBJ_MAP);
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
  TnString copy(text);
  char* converted = x_utf8_from_locale(copy.c_str());
  if (!converted) return "<unconvertible>";
  std::string out(converted);
  x_free(converted);
  return out;
}

const std::string& Value::NullString() {
  static const std::string marker("\x01<null element>\x01");
  return marker;
}

Value Value::Real(int rows, int cols, std::vector<double> elements) {
  Value v;
  v.record_.type = VALUE_REAL_MATRIX;
  EXPECT_NE(ek_alloc_matrix(&v.record_.matrix, rows, cols), 0);
  v.owns_ = true;
  EXPECT_EQ(elements.size(), ElementCount(v.record_.matrix));
  if (!elements.empty() && elements.size() == ElementCount(v.record_.matrix))
    std::memcpy(FirstElement(v.record_.matrix, kRealElementSize), elements.data(),
                elements.size() * sizeof(double));
  return v;
}

Value Value::Strings(int rows, int cols, const std::vector<std::string>& elements) {
  Value v;
  v.record_.type = VALUE_STRING_MATRIX;
  EXPECT_NE(ek_alloc_string_matrix(&v.record_.matrix, rows, cols), 0);
  v.owns_ = true;
  EXPECT_EQ(elements.size(), ElementCount(v.record_.matrix));
  auto** slots = reinterpret_cast<x_buf**>(FirstElement(v.record_.matrix, kStringElementSize));
  for (size_t i = 0; i < elements.size() && i < ElementCount(v.record_.matrix); ++i) {
    if (elements[i] == NullString()) continue;
    TnString text = Text(elements[i]);
    slots[i] = x_buf_str(text.c_str());
  }
  return v;
}

Value Value::Complex(int rows, int cols, std::vector<std::pair<double, double>> elements) {
  Value v;
  v.record_.type = VALUE_COMPLEX_MATRIX;
  EXPECT_NE(ek_alloc_complex_matrix(&v.record_.matrix, rows, cols), 0);
  v.owns_ = true;
  EXPECT_EQ(elements.size(), ElementCount(v.record_.matrix));
  auto* out = reinterpret_cast<double*>(FirstElement(v.record_.matrix, kComplexElementSize));
  for (size_t i = 0; i < elements.size() && i < ElementCount(v.record_.matrix); ++i) {
    out[2 * i] = elements[i].first;
    out[2 * i + 1] = elements[i].second;
  }
  return v;
}

Value Value::OtherType(int32_t type) {
  Value v;
  v.record_.type = type;
  v.record_.matrix.count = 1;
  return v;
}

Value::Value(Value&& other) noexcept : record_(other.record_), owns_(other.owns_) {
  other.owns_ = false;
}

Value::~Value() {
  if (!owns_) return;
  switch (record_.type) {
    case VALUE_REAL_MATRIX: ek_free_matrix(&record_.matrix); break;
    case VALUE_STRING_MATRIX: ek_free_string_matrix(&record_.matrix); break;
    case VALUE_COMPLEX_MATRIX: ek_free_complex_matrix(&record_.matrix); break;
    default: break;
  }
}

Args::Args(std::initializer_list<const Value*> values) : records_(1) {
  for (const Value* v : values) Add(*v);
}

Args& Args::Add(const Value& v) {
  records_.push_back(v.record());
  return *this;
}

Call Invoke(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args) {
  return InvokeCounted(cb, instance, op, member, args, args.count());
}

Call InvokeCounted(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args, int32_t count) {
  CallStatus status{kUntouched, count};
  Call call;
  call.result = cb(instance, op, member, args.data(), &status);
  call.error_code = status.error_code;
  return call;
}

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
    out.push_back(Utf8(TnStringView(XBufText(p[i]), x_buf_get_len(p[i]) / sizeof(tn_char))));
  }
  return out;
}

bool IsNullElement(const ScriptValue& v, int i) {
  const auto* p = reinterpret_cast<x_buf* const*>(FirstElement(v.matrix, kStringElementSize));
  return p[i - 1] == nullptr;
}

void Release(int64_t result) {
  if (result) refhost_release_result(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
}

Object::Object(ObjectCallback cb, Args& args) : cb_(cb) {
  Call c = Invoke(cb_, nullptr, OP_CREATE, 0, args);
  EXPECT_NE(c.result, 0) << "OP_CREATE failed";
  handle_ = static_cast<int>(c.result);
  instance_ = refhost_instance_for(handle_);
}

Object::Object(ObjectCallback cb) : cb_(cb) {
  Args none;
  Call c = Invoke(cb_, nullptr, OP_CREATE, 0, none);
  EXPECT_NE(c.result, 0) << "OP_CREATE failed";
  handle_ = static_cast<int>(c.result);
  instance_ = refhost_instance_for(handle_);
}

int64_t Object::Destroy() {
  if (!instance_) return 0;
  Value h = Value::Number(handle_);
  Args a{&h};
  Call c = Invoke(cb_, instance_, OP_DESTROY, 0, a);
  instance_ = nullptr;
  return c.result;
}

Object::~Object() { Destroy(); }

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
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
