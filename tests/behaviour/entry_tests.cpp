// Loading the module, registering its types, and the dispatch shared by both
// callbacks: unknown operations, OP_CREATE's handle and OP_DESTROY's.
#include <limits>
#include <string>

#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"

namespace {

using test::Args;
using test::Call;
using test::Invoke;
using test::InvokeCounted;
using test::kUntouched;
using test::Module;
using test::Value;

using Entry = test::HostTest;

// One row for each object type, so that a test can run the same checks on both. The callback
// member is a function that fetches the object callback, not the callback itself: kTypes is a
// namespace-scope table, and this way building it does not call Module().
struct TypeCase {
  const char* name;
  ObjectCallback (*callback)();
  int type_id;
  const tn_char* display_name;
};
const TypeCase kTypes[] = {
    {"Container", [] { return Module().container; }, OBJ_CONTAINER, TN_TEXT("Container")},
    {"Map", [] { return Module().map; }, OBJ_MAP, TN_TEXT("Map")},
};

TEST_F(Entry, AutoloadRegistersContainerThenMapAndAnswersOne) {
  EXPECT_EQ(Module().autoload_result, 1);
  // A hard stop, because the checks below read entries 0 and 1 by index. The ids are written as
  // literals, so they do not follow a change of the constants that kTypes uses.
  ASSERT_EQ(refhost_registered_count(), 2u);
  EXPECT_EQ(refhost_registered_type_id(0), 16);
  EXPECT_EQ(TnStringView(refhost_registered_name(0)), TnStringView(TN_TEXT("OBJ_CONTAINER")));
  EXPECT_EQ(refhost_registered_type_id(1), 22);
  EXPECT_EQ(TnStringView(refhost_registered_name(1)), TnStringView(TN_TEXT("OBJ_MAP")));
  EXPECT_NE(Module().container, nullptr);
  EXPECT_NE(Module().map, nullptr);
  EXPECT_NE(Module().container, Module().map);
  EXPECT_EQ(refhost_registered_callback(0), Module().container);
  EXPECT_EQ(refhost_registered_callback(1), Module().map);
}

TEST_F(Entry, LoadingWritesTheStartUpTraceOnly) {
  ASSERT_EQ(Module().load_traces.size(), 1u);
  EXPECT_EQ(Module().load_traces[0], "tn_map.dll Initializing!");
}

TEST_F(Entry, OperationsOutsideTheProtocolAnswerZeroAndWriteNoCode) {
  for (const TypeCase& type : kTypes) {
    test::Object object(type.callback());
    Value key = Value::String("k");
    Value number = Value::Number(1);
    // A string and a number would suit a Map's set and a Container's append alike, so a call that
    // got through by mistake would show in the count taken at the end.
    Args args{&key, &number};
    for (int32_t operation : {0, 3, 4, 7, -1}) {
      for (int32_t member : {0, 1, 2, 3}) {
        Call call = Invoke(type.callback(), object.instance(), operation, member, args);
        EXPECT_EQ(call.result, 0) << type.name << " operation " << operation << " member " << member;
        EXPECT_EQ(call.error_code, kUntouched) << type.name << " operation " << operation;
      }
    }
    // Members that the type does not have.
    for (int32_t operation : {5, 6}) {
      // Operations 5 and 6 do exist, hence the separate loop: here the member number alone has to
      // stop the call.
      for (int32_t member : {0, 7, 99, -1}) {
        Call call = Invoke(type.callback(), object.instance(), operation, member, args);
        EXPECT_EQ(call.result, 0) << type.name << " operation " << operation << " member " << member;
        EXPECT_EQ(call.error_code, kUntouched);
      }
    }
    Args none;
    // Member 2 is read as the count on both types. The answer is a value that the caller has to
    // release.
    Call count = object.Get(2, none);
    EXPECT_EQ(test::ResultNumber(count.result), 0.0) << type.name << " is still empty";
    test::Release(count.result);
  }
}

TEST_F(Entry, CreateRegistersTheObjectUnderItsDisplayName) {
  for (const TypeCase& type : kTypes) {
    test::Object object(type.callback());
    EXPECT_GT(object.handle(), 0) << type.name;
    ASSERT_NE(refhost_display_name_for(object.handle()), nullptr);
    EXPECT_EQ(TnStringView(refhost_display_name_for(object.handle())), TnStringView(type.display_name));
    EXPECT_NE(object.instance(), nullptr);
  }
}

TEST_F(Entry, CreateRefusedByTheRegistryAnswersZeroAndKeepsNothing) {
  for (const TypeCase& type : kTypes) {
    Value held = Value::Strings(1, 2, {"a", "b"});
    // Taken after held is made, so that held is part of both readings and does not pass for
    // something left behind.
    const int64_t live_before = refhost_live_total();
    // The host will answer the coming request for a handle with 0. Create must pass that on as its
    // result and undo what it has built by then.
    refhost_next_handle_answer(0);
    Args args{&held, &held};  // the Container copies these first
    Call call = Invoke(type.callback(), nullptr, OP_CREATE, 0, args);
    EXPECT_EQ(call.result, 0) << type.name;
    EXPECT_EQ(call.error_code, kUntouched);
    EXPECT_EQ(refhost_live_total(), live_before) << type.name << ": the new object and its copies are released";
  }
}

TEST_F(Entry, CreateWidensANegativeHandleWithItsSign) {
  for (const TypeCase& type : kTypes) {
    Value held = Value::Number(3);
    Args args{&held};
    refhost_next_handle_answer(-5);
    Call call = Invoke(type.callback(), nullptr, OP_CREATE, 0, args);
    // The handle is an int carried in a wider result, so -5 has to arrive as -5. Widened with zero
    // bits instead of its sign it would read 4294967291.
    EXPECT_EQ(call.result, -5) << type.name;
    void* instance = refhost_last_new_handle_instance();
    ASSERT_NE(instance, nullptr);

    Value handle = Value::Number(-5);
    Args destroy{&handle};
    // The count before the call is also the index of the next entry in the list of freed handles,
    // so freed_before names the entry that this destroy adds.
    const size_t freed_before = refhost_freed_count();
    EXPECT_EQ(Invoke(type.callback(), instance, OP_DESTROY, 0, destroy).result, 1);
    ASSERT_EQ(refhost_freed_count(), freed_before + 1);
    EXPECT_EQ(refhost_freed_handle(freed_before), -5);
  }
}

// OP_DESTROY tests nothing: it always destroys, answers 1 and hands back the
// handle in argument 1 truncated toward zero, or 0 where argument 1 holds no
// real element.
TEST_F(Entry, DestroyHandsBackTheTruncatedHandleWhateverTheArguments) {
  struct Case {
    const char* what;
    Value (*argument)();  // null: no argument at all
    bool use_actual_handle;
    int expected;  // when not the actual handle
  };
  // Truncation goes toward zero, so -7.9 gives -7 and not -8. 1e10 does not fit an int and is
  // expected as 0, not as its low 32 bits, which would be 1410065408. The string "7" is not parsed
  // as a number.
  const Case cases[] = {
      {"the handle as a number", nullptr, true, 0},
      {"7.9", [] { return Value::Number(7.9); }, false, 7},
      {"-7.9", [] { return Value::Number(-7.9); }, false, -7},
      {"NaN", [] { return Value::Number(std::numeric_limits<double>::quiet_NaN()); }, false, 0},
      {"1e10", [] { return Value::Number(1e10); }, false, 0},
      {"a string", [] { return Value::String("7"); }, false, 0},
      {"a real matrix without elements", [] { return Value::Real(0, 0, {}); }, false, 0},
      {"another type code", [] { return Value::OtherType(300); }, false, 0},
  };
  for (const TypeCase& type : kTypes) {
    for (const Case& c : cases) {
      Args none;
      Call created = Invoke(type.callback(), nullptr, OP_CREATE, 0, none);
      // Without a handle there is no instance to look up, so a refused creation ends the test
      // here.
      ASSERT_GT(created.result, 0);
      const int handle = static_cast<int>(created.result);
      void* instance = refhost_instance_for(handle);

      Value actual = Value::Number(handle);
      Args args;
      if (c.use_actual_handle) args.Add(actual);
      // Made at this level even where it goes unused, so that it is still alive when Invoke reads
      // the arguments. A value made inside the if would be gone by then.
      Value given = c.argument ? c.argument() : Value::Number(0);
      if (c.argument) args.Add(given);

      const size_t freed_before = refhost_freed_count();
      Call call = Invoke(type.callback(), instance, OP_DESTROY, 0, args);
      EXPECT_EQ(call.result, 1) << type.name << ", " << c.what;
      EXPECT_EQ(call.error_code, kUntouched);
      ASSERT_EQ(refhost_freed_count(), freed_before + 1);
      EXPECT_EQ(refhost_freed_handle(freed_before), c.use_actual_handle ? handle : c.expected)
          << type.name << ", " << c.what;
    }
  }
}

// The host passes the handle in argument 1 whatever argument count it sets:
// a count of 0, or one past the arguments that matter, still frees it.
TEST_F(Entry, DestroyTakesTheHandleFromArgument1WhateverTheCount) {
  for (const TypeCase& type : kTypes) {
    for (const int32_t count : {0, 1, 3}) {
      Args none;
      Call created = Invoke(type.callback(), nullptr, OP_CREATE, 0, none);
      ASSERT_GT(created.result, 0);
      const int handle = static_cast<int>(created.result);
      Value number = Value::Number(handle);
      Value other = Value::String("x");
      // The same three values are passed in each round and just the count varies. With count 0 the
      // handle still stands in argument 1, although the count says that there is none.
      Args args{&number, &other, &other};

      const size_t freed_before = refhost_freed_count();
      Call call = InvokeCounted(type.callback(), refhost_instance_for(handle), OP_DESTROY, 0, args, count);
      EXPECT_EQ(call.result, 1) << type.name << ", count " << count;
      EXPECT_EQ(call.error_code, kUntouched);
      ASSERT_EQ(refhost_freed_count(), freed_before + 1);
      EXPECT_EQ(refhost_freed_handle(freed_before), handle) << type.name << ", count " << count;
      // Beyond freeing the handle, the host must have dropped the link from it to the instance.
      EXPECT_EQ(refhost_instance_for(handle), nullptr) << type.name << ", count " << count;
    }
  }
}

}  // namespace
