#include "objects/arguments.h"

#include <cmath>

#include "host/tn_xlib.h"
#include "host/protocol.h"

namespace {
bool Fail(CallStatus* status, int32_t code) {
  // Always false, so "condition || Fail(...)" writes a code only when the condition fails.
  status->error_code = code;
  return false;
}
}  // namespace

bool TestArgumentCount(CallStatus* status, int32_t expected) {
  return status->argument_count == expected || Fail(status, ERR_ARG_COUNT);
}

bool TestArgumentCountIn(CallStatus* status, int32_t low, int32_t high) {
  return (status->argument_count >= low && status->argument_count <= high) ||
         Fail(status, ERR_ARG_COUNT);
}

bool TestArgumentType(CallStatus* status, const ScriptValue& argument, int32_t type) {
  return argument.type == type || Fail(status, ERR_ARG_TYPE);
}

bool TestArgumentIsMatrix(CallStatus* status, const ScriptValue& argument) {
  return argument.type == VALUE_REAL_MATRIX || argument.type == VALUE_STRING_MATRIX ||
         argument.type == VALUE_COMPLEX_MATRIX || Fail(status, ERR_ARG_TYPE);
}

bool TestArgumentSingle(CallStatus* status, const ScriptValue& argument) {
  return argument.matrix.count == 1 || Fail(status, ERR_ARG_SIZE);
}

bool TestTextArguments(const ScriptValue* arguments, CallStatus* status, int32_t count) {
  const ScriptValue& text = Argument(arguments, 1);
  return TestArgumentCount(status, count) && TestArgumentType(status, text, VALUE_STRING_MATRIX) &&
         TestArgumentSingle(status, text);
}

double RealElement1(const ScriptValue& argument) {
  return *reinterpret_cast<const double*>(FirstElement(argument.matrix, kRealElementSize));
}

bool TruncateToInt32(double x, int32_t* out) {
  // NaN would pass both range comparisons below, and converting it to an integer is undefined.
  if (std::isnan(x)) return false;
  const double t = std::trunc(x);
  // Tests the truncated value, so 2147483647.9 is accepted as 2147483647.
  if (t < -2147483648.0 || t > 2147483647.0) return false;
  *out = static_cast<int32_t>(t);
  return true;
}

int64_t SlotFromIndexArgument(const ScriptValue& argument) {
  int32_t index = 0;
  // Index 2.9 gives slot 1 and 0.5 gives slot -1, but -3e9 gives kIndexBeyondEnd, not a negative
  // slot.
  if (!TruncateToInt32(RealElement1(argument), &index) || index == INT32_MIN) return kIndexBeyondEnd;
  return static_cast<int64_t>(index) - 1;
}

int32_t HandleOfDestroyArguments(const ScriptValue* arguments) {
  const ScriptValue& handle = Argument(arguments, 1);
  if (handle.type != VALUE_REAL_MATRIX || handle.matrix.count < 1) return 0;
  int32_t truncated = 0;
  return TruncateToInt32(RealElement1(handle), &truncated) ? truncated : 0;
}

const tn_char* TextOfArgument(const ScriptValue& argument) {
  // The element is itself a pointer to the string buffer, hence the extra dereference.
  const x_buf* buf = *reinterpret_cast<x_buf* const*>(FirstElement(argument.matrix, kStringElementSize));
  return buf ? XBufText(buf) : nullptr;
}
