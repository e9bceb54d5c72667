// Argument access and the shared argument tests of both callbacks.
#pragma once

#include <cstdint>

#include "host/tn_char.h"
#include "host/tn_obj.h"
#include "host/script_value.h"

// Argument i (counted from 1) lies 56 * i bytes past the array pointer.
inline const ScriptValue& Argument(const ScriptValue* arguments, int i) {
  return *reinterpret_cast<const ScriptValue*>(reinterpret_cast<uintptr_t>(arguments) +
                                               sizeof(ScriptValue) * static_cast<uintptr_t>(i));
}

// Each test answers true when it passes; when it fails it writes its error code
// into status and answers false, and the caller returns 0 at once.
bool TestArgumentCount(CallStatus* status, int32_t expected);
bool TestArgumentCountIn(CallStatus* status, int32_t low, int32_t high);
bool TestArgumentType(CallStatus* status, const ScriptValue& argument, int32_t type);
// Accepts a real, string or complex matrix.
bool TestArgumentIsMatrix(CallStatus* status, const ScriptValue& argument);
// The element count must be exactly 1; rows and cols are not looked at.
bool TestArgumentSingle(CallStatus* status, const ScriptValue& argument);

// The argument count, then a single string in argument 1 (a key, a file
// name).
bool TestTextArguments(const ScriptValue* arguments, CallStatus* status, int32_t count);

// Element 1 of a real argument with at least one element.
double RealElement1(const ScriptValue& argument);

// Truncates toward zero to a signed 32-bit integer. NaN and values whose
// truncation lies outside the int32 range answer false.
bool TruncateToInt32(double x, int32_t* out);

// A slot number beyond every element: what an index that is not a number or
// lies outside -2147483647..2147483647 converts to.
constexpr int64_t kIndexBeyondEnd = INT64_MAX;

// A script index (counted from 1) to a slot number (counted from 0): element 1
// truncated toward zero, minus 1. Below 0 is out of range; NaN and values out
// of range give kIndexBeyondEnd.
int64_t SlotFromIndexArgument(const ScriptValue& argument);

// The handle that OP_DESTROY hands back: element 1 of argument 1 truncated
// toward zero to int32, whatever the argument count says (the host passes the
// handle there with any count). 0 when argument 1 is not a real matrix with at
// least one element (its element 1 is then not a double that may be read), or
// for NaN and values out of range. Writes no error code.
int32_t HandleOfDestroyArguments(const ScriptValue* arguments);

// The text of element 1 of a string argument, or null when that element has
// no buffer.
const tn_char* TextOfArgument(const ScriptValue& argument);
