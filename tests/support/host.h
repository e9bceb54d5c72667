// Test support: the module loaded and driven through the protocol's client
// (refhost/client), its answers seen raw, and files in a per-test folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/tn_char.h"
#include "host/tn_obj.h"
#include "host/script_value.h"
#include "refhost/client/client.h"

namespace test {

// Loads the module once per process through the client (ek_autoload once, the
// two callbacks from the registry), with the traces it wrote meanwhile.
struct LoadedModule {
  int autoload_result = 0;
  ObjectCallback container = nullptr;
  ObjectCallback map = nullptr;
  std::vector<std::string> load_traces;  // traces written while loading and in ek_autoload
};
const LoadedModule& Module();

// UTF-8 <-> host text, for building keys and paths and for comparing.
TnString Text(const std::string& utf8);
std::string Utf8(TnStringView text);

// One value built from host storage (client::HostValue); released on destruction.
class Value : public client::HostValue {
 public:
  static Value Real(int rows, int cols, std::vector<double> elements);
  static Value Number(double x) { return Real(1, 1, {x}); }
  // Strings in UTF-8; an element that is std::nullopt-like "\x01null" is left
  // empty (null) -- use NullString() for it.
  static Value Strings(int rows, int cols, const std::vector<std::string>& elements);
  static Value String(const std::string& text) { return Strings(1, 1, {text}); }
  static Value Complex(int rows, int cols, std::vector<std::pair<double, double>> elements);
  // A record with another type code and no storage.
  static Value OtherType(int32_t type);
  static const std::string& NullString();  // marks a null string element

  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) = delete;

 private:
  Value() = default;
  Value(int32_t type, int rows, int cols) : client::HostValue(type, rows, cols) {}
};

// An argument array: position 0 unused, argument i at position i (shallow
// copies; the Values own storage).
class Args : public client::Arguments {
 public:
  Args() = default;
  Args(std::initializer_list<const Value*> values) {
    for (const Value* v : values) Add(*v);
  }
};

// Result of one callback call, with the status block's error code after it.
using Call = client::Answer;

// Calls cb; status.error_code starts as kUntouched so tests see whether it was written.
constexpr int32_t kUntouched = 0x5A5A5A5A;
Call Invoke(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args);
// The same with count as the status block's argument count, whatever args
// holds (a host may count fewer or more arguments than it passes).
Call InvokeCounted(ObjectCallback cb, void* instance, int32_t op, int32_t member, Args& args, int32_t count);

// Reading a value handed back through a result pointer.
const ScriptValue& ResultValue(int64_t result);
double ResultNumber(int64_t result);  // element 1 of a real result
std::vector<double> Reals(const ScriptValue& v);
std::vector<std::pair<double, double>> Complexes(const ScriptValue& v);
std::vector<std::string> StringsOf(const ScriptValue& v);  // NullString() for null elements
bool IsNullElement(const ScriptValue& v, int i);             // i counted from 1
// Releases a result value (client::Result); 0 does nothing.
void Release(int64_t result);

// A created object (client::Object) whose calls answer raw: its handle, its
// instance from the registry, destroyed at scope end.
class Object {
 public:
  // OP_CREATE through cb with args; EXPECTs that it succeeded.
  Object(ObjectCallback cb, Args& args);
  explicit Object(ObjectCallback cb);
  ~Object() { Destroy(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Call Get(int32_t member, Args& args) { return object_.Invoke(OP_GET, member, args, kUntouched); }
  Call Get(int32_t member) { Args a; return Get(member, a); }
  Call Do(int32_t member, Args& args) { return object_.Invoke(OP_CALL, member, args, kUntouched); }
  void* instance() const { return object_.instance(); }
  int handle() const { return object_.handle(); }
  // Destroys now (OP_DESTROY) instead of at scope end; its answer, 0 when
  // already destroyed.
  int64_t Destroy();

 private:
  client::Object object_;
};

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> Hex(const std::string& hex);  // "FF 31 23" -> bytes

// Base fixture: a fresh folder per test, counters reset, traces captured; at
// the end, no live allocation of any kind and no handle closed twice.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path TempPath(const std::string& name) const;
  std::vector<std::string> Traces() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace test
