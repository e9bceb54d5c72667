/*
 * Loads a module, then drives it through the callbacks it registered, holding values, results and
 * objects in move-only owners. A call starts from HostValue records, which Arguments copies into
 * one array; the callback's answer comes back as an Answer, and Result takes over its pointer when
 * it is a fetched value. Each owner has one member that says whether it still holds something, and
 * moving clears it in the source, so a release happens once.
 */
#include "refhost/client/client.h"

#include <cstring>
#include <utility>

#include "refhost/client/library.h"

namespace client {

Module LoadModule(const std::string& path) {
  Module module;
  void* library = OpenLibrary(path, &module.reason);
  if (!library) {
    module.failure = Module::Failure::Library;
    return module;
  }
  auto autoload = reinterpret_cast<int (*)()>(LibraryFunction(library, "ek_autoload"));
  if (!autoload) {
    module.failure = Module::Failure::Entry;
    return module;
  }
  // Must run before the two lookups below, which read what is registered by then. The answer is
  // only recorded: a nonzero one does not stop loading.
  module.autoload_result = autoload();
  module.container = refhost_callback_for(OBJ_CONTAINER);
  module.map = refhost_callback_for(OBJ_MAP);
  if (!module.container || !module.map) module.failure = Module::Failure::Registry;
  return module;
}

HostValue::HostValue(int32_t type, int32_t rows, int32_t cols) {
  record_.type = type;
  const ValueStorage* storage = StorageOf(type);
  // storage_ is set only after allocate answers 0, so Reset never releases a matrix that was not
  // allocated.
  if (storage && storage->allocate(&record_.matrix, rows, cols) != 0) storage_ = storage;
}

HostValue HostValue::Number(double x) {
  HostValue value(VALUE_REAL_MATRIX, 1, 1);
  if (value.made()) *value.reals() = x;
  return value;
}

HostValue HostValue::Text(const char* utf8) {
  HostValue value(VALUE_STRING_MATRIX, 1, 1);
  if (!value.made()) return value;
  tn_char* text = x_utf8_to_utf16(utf8);
  const bool set = text && value.SetString(0, text);
  x_free(text);
  if (!set) value.Reset();
  return value;
}

HostValue::HostValue(HostValue&& other) noexcept : record_(other.record_), storage_(other.storage_) {
  other.storage_ = nullptr;
  other.record_ = ScriptValue{};
}

HostValue& HostValue::operator=(HostValue&& other) noexcept {
  if (this != &other) {
    Reset();
    record_ = std::exchange(other.record_, ScriptValue{});
    storage_ = std::exchange(other.storage_, nullptr);
  }
  return *this;
}

bool HostValue::SetString(size_t i, const tn_char* text) {
  strings()[i] = x_buf_str(text);
  return strings()[i] != nullptr;
}

bool HostValue::SetString(size_t i, const void* bytes, size_t n) {
  strings()[i] = x_buf_str_len(bytes, n);
  return strings()[i] != nullptr;
}

void HostValue::Reset() {
  // The release function needs the matrix, so it runs before the record is zeroed.
  if (storage_) storage_->release(&record_.matrix);
  storage_ = nullptr;
  record_ = ScriptValue{};
}

// The array starts with one zeroed record for position 0: two values give three records, and
// count() answers 2.
Arguments::Arguments(std::initializer_list<const HostValue*> values) : records_(1) {
  records_.reserve(values.size() + 1);
  for (const HostValue* value : values) Add(*value);
}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (pointer_) refhost_release_result(pointer_);
    pointer_ = std::exchange(other.pointer_, nullptr);
    error_code_ = other.error_code_;
  }
  return *this;
}

std::optional<double> Result::Number() const {
  const ScriptValue* record = value();
  if (!record || record->type != VALUE_REAL_MATRIX || ElementCount(record->matrix) == 0) return std::nullopt;
  return *reinterpret_cast<const double*>(FirstElement(record->matrix, kRealElementSize));
}

Object::Object(ObjectCallback callback, Arguments& arguments, int32_t error_code) : callback_(callback) {
  created_ = client::Invoke(callback_, nullptr, OP_CREATE, 0, arguments, arguments.count(), error_code);
  handle_ = static_cast<int>(created_.result);
  // A zero answer skips the lookup, leaving instance_ null and the object not alive.
  if (created_.result != 0) instance_ = refhost_instance_for(handle_);
}

// The temporary gives up its instance in the move assignment, so its destructor sends no
// OP_DESTROY.
Object::Object(ObjectCallback callback) {
  Arguments none;
  *this = Object(callback, none);
}

Object::Object(Object&& other) noexcept
    : callback_(other.callback_), created_(other.created_), handle_(other.handle_),
      instance_(std::exchange(other.instance_, nullptr)) {}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    Destroy();
    callback_ = other.callback_;
    created_ = other.created_;
    handle_ = other.handle_;
    instance_ = std::exchange(other.instance_, nullptr);
  }
  return *this;
}

Result Object::Get(int32_t member) {
  Arguments none;
  return Get(member, none);
}

std::optional<int64_t> Object::Destroy() {
  if (!instance_) return std::nullopt;
  HostValue handle = HostValue::Number(handle_);
  if (!handle.made()) return std::nullopt;
  Arguments arguments{&handle};
  const Answer answer = Invoke(OP_DESTROY, 0, arguments);
  // Cleared only after the call, which passes instance_, and whatever the answer was, so the
  // destructor does not destroy again.
  instance_ = nullptr;
  return answer.result;
}

}  // namespace client
