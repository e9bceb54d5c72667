// Failure sweeps: one table of scenarios (making, changing and reading
// objects; saving and loading each kind and version of file), each run with
// the k-th host allocation refused for every k until the scenario gets
// through untouched, then the k-th read, then the k-th write, and, for loads,
// with the input cut at every byte. Every run checks the result, what the
// object holds afterwards, that it is still usable, that every handle was
// closed exactly once, and that nothing is left live once it is gone. Each
// sweep prints its count of runs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/tn_xlib.h"
#include "host/protocol.h"
#include "refhost/refhost_control.h"
#include "tests/behaviour/value_files.h"
#include "tests/support/host.h"
#include "tests/support/platform.h"

namespace {

using test::Args;
using test::Call;
using test::Hex;
using test::Module;
using test::Object;
using test::Value;
using value_files::ContainerContents;
using value_files::Describe;
using value_files::MapContents;
using value_files::Member;
using Bytes = std::vector<unsigned char>;

// ---- value files built record by record ----

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Writes the low byte first and drops everything above 16 bits: 300 (0x012C) becomes 2C 01.
void PutU16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
// The low half goes first, so the whole number is little-endian: 3 becomes 03 00 00 00.
void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// Six bytes in each version. The header has the shape of a record itself: tag 0x2331, length 2 and
// the version as its body, with the tag written the way Head writes it for that version. Any
// number other than 1 or 2 gets the header of version 3.
Bytes Header(int version) {
  return Hex(version == 1 ? "31 23 02 00 01 00" : version == 2 ? "FF 31 23 02 02 00" : "FF 31 23 02 03 00");
}

// Encodes the tag and length in front of a record body. Version 1 uses two bytes for each; later
// versions use one byte and put FF in front of a wider number. Tag 300 with length 3 gives 2C 01
// 03 00 in version 1 and FF 2C 01 03 in version 2.
Bytes Head(int version, uint32_t tag, uint32_t length) {
  Bytes out;
  if (version == 1) {
    PutU16(out, tag);
  } else if (tag < 255) {
    out.push_back(static_cast<unsigned char>(tag));
  } else {
    out.push_back(0xFF);
    PutU16(out, tag);
  }
  // The largest value of each width is kept as the mark for a wider number, so the comparisons are
  // strict. In version 2 length 254 is the single byte FE, while 255 becomes FF FF 00.
  if (version == 1 ? length < 0xFFFF : length < 255) {
    if (version == 1) PutU16(out, length);
    else out.push_back(static_cast<unsigned char>(length));
  } else if (version != 1 && length < 0xFFFF) {
    out.push_back(0xFF);
    PutU16(out, length);
  } else {
    // The widest form is FFFF followed by four bytes, in later versions with the one-byte mark FF
    // in front of that as well.
    if (version != 1) out.push_back(0xFF);
    PutU16(out, 0xFFFF);
    PutU32(out, length);
  }
  return out;
}

// The length in the head is taken from the body, so the body has to be complete before it is
// passed in.
Bytes Record(int version, uint32_t tag, const Bytes& body) {
  Bytes out = Head(version, tag, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// A record of the file, and what it does to a Container or a Map.
struct Part {
  // The bytes of one whole record, head included; the load states add up these sizes to find where
  // a record ends in the file.
  Bytes bytes;
  std::optional<std::string> value;  // the value it holds, described; none for names and skipped records
  // An empty string is not the same as none: it makes the empty key current, whereas none leaves
  // the key of the last name record in force.
  std::optional<std::string> key;    // a name record: the key it sets (UTF-8)
};

// The sample values of every kind, as records of version, with their descriptions.
std::vector<Part> SampleValues(int version) {
  // The order matters, because the Map file below picks by index: 0 is the 2 by 2 real matrix, 1
  // the one without elements, 2 the strings, 3 the complex value.
  std::vector<Part> parts;
  // The body is two 32-bit dimensions followed by the doubles. Nothing here checks that the number
  // of doubles fits the dimensions; the caller sees to that.
  auto real_body = [](int rows, int cols, const std::vector<double>& xs) {
    Bytes body;
    PutU32(body, rows);
    PutU32(body, cols);
    for (double x : xs) {
      unsigned char b[8];
      // Copies the bits as they lie in memory, which keeps the sign of -0.0. The byte order is the
      // machine's own, so the files come out right on a little-endian machine.
      std::memcpy(b, &x, 8);
      body.insert(body.end(), b, b + 8);
    }
    return body;
  };
  const std::vector<double> reals = {1, -0.0, 1e300, 4};
  parts.push_back({Record(version, 4, real_body(2, 2, reals)), Describe(Value::Real(2, 2, reals)), {}});
  parts.push_back({Record(version, 4, real_body(0, 3, {})), Describe(Value::Real(0, 3, {})), {}});

  // Strings: "ab", an empty element, and a-umlaut (UTF-16 in version 3, code page 1252 before).
  Bytes strings;
  PutU32(strings, 1);
  PutU32(strings, 3);
  // The length before each string counts bytes, not characters: "ab" has length 4 in version 3 and
  // 2 in the earlier ones.
  if (version == 3) {
    Append(strings, Hex("04 00 00 00 61 00 62 00 00 00 00 00 02 00 00 00 E4 00"));
  } else {
    Append(strings, Hex("02 00 00 00 61 62 00 00 00 00 01 00 00 00 E4"));
  }
  // One description serves all versions, since the loaded text must come out the same whatever
  // encoding the file had. The element of length 0 is expected back as a null string.
  const std::string described = Describe(Value::Strings(1, 3, {"ab", Value::NullString(), "\xC3\xA4"}));
  parts.push_back({Record(version, 5, strings), described, {}});

  // The dimensions count complex elements, so a 1 by 1 value carries two doubles, real part first,
  // and its body is 8 + 16 = 24 bytes long.
  Bytes complex = real_body(1, 1, {1.5, -2});
  parts.push_back({Record(version, 6, complex), Describe(Value::Complex(1, 1, {{1.5, -2}})), {}});
  return parts;
}

// The name has a length of its own inside the record body, with the same step at 255 that later
// versions use in record heads, but here for version 1 too. A name of 300 bytes gives FF 2C 01 and
// then the text, a body of 303 bytes. The key member stays unset; the Map scenarios fill it in.
// Names above 65535 bytes would not fit the prefix.
Part Name(int version, const std::string& utf8_or_bytes) {
  Bytes body;
  const size_t n = utf8_or_bytes.size();
  if (n < 255) {
    body.push_back(static_cast<unsigned char>(n));
  } else {
    body.push_back(0xFF);
    PutU16(body, static_cast<uint32_t>(n));
  }
  body.insert(body.end(), utf8_or_bytes.begin(), utf8_or_bytes.end());
  return {Record(version, 114, body), {}, {}};
}

// This equals the head of a record with tag 26 and length 0, four bytes long in version 1 and two
// in the later ones.
Bytes EndOf(int version) { return version == 1 ? Hex("1A 00 00 00") : Hex("1A 00"); }

// Header, records in the given order, end record. The load states compute their offsets from this
// layout, so a change here has to be made there too.
Bytes FileOf(int version, const std::vector<Part>& parts) {
  Bytes out = Header(version);
  for (const Part& part : parts) Append(out, part.bytes);
  Append(out, EndOf(version));
  return out;
}

// ---- what an object holds, as one text ----

std::string Joined(const std::vector<std::string>& lines) {
  // Each line ends with a newline, so an object holding nothing gives an empty text, which differs
  // from one holding a single empty line.
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The map is sorted by key, so two Maps with equal entries give the same text in whatever order
// the entries were set.
std::string Joined(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) out += key + " => " + value + "\n";
  return out;
}

// The states a load passes through: held before it, then after each value
// record. states[i] is what is held once i value records were taken in;
// ends[i] the file size from which value record i (from 0) is whole.
struct LoadStates {
  // One longer than ends, because states[0] is the state before any record was read.
  std::vector<std::string> states;
  std::vector<size_t> ends;
};

// Models the load without calling it: each value record appends to what was held. In version 1 the
// first sample has a head of 4 bytes and a body of 40, so after the 6-byte header ends[0] is 50,
// and a file of 50 bytes or more yields that value.
LoadStates ContainerLoadStates(const std::vector<std::string>& before, int version, const std::vector<Part>& parts) {
  LoadStates out;
  std::vector<std::string> held = before;
  out.states.push_back(Joined(held));
  size_t offset = Header(version).size();
  for (const Part& part : parts) {
    // Skipped records move the offset as well, since they take up room in the file; they add no
    // state.
    offset += part.bytes.size();
    if (!part.value) continue;
    held.push_back(*part.value);
    out.states.push_back(Joined(held));
    out.ends.push_back(offset);
  }
  return out;
}

LoadStates MapLoadStates(const std::map<std::string, std::string>& before, int version,
                         const std::vector<Part>& parts) {
  LoadStates out;
  std::map<std::string, std::string> held = before;
  out.states.push_back(Joined(held));
  // Stays in force until the next name record. A value ahead of any name would be filed under the
  // empty key.
  std::string key;
  size_t offset = Header(version).size();
  for (const Part& part : parts) {
    offset += part.bytes.size();
    if (part.key) key = *part.key;
    if (!part.value) continue;
    // Replaces an entry with the same key, so the state can change without growing. A state is
    // still recorded for it, which keeps states and ends in step.
    held[key] = *part.value;
    out.states.push_back(Joined(held));
    out.ends.push_back(offset);
  }
  return out;
}

// ---- the table ----

// What one run of a scenario saw.
struct Observed {
  // What counts as success differs by scenario: a result of 1, a nonzero handle, or a returned
  // value that is the right one.
  bool done = false;      // the operation reported success
  std::string state;      // what the object held afterwards (or made)
  std::string returned;   // a returned value or the bytes saved, described
  // Scenarios that do not try the object afterwards leave this true, so that Check passes it.
  bool usable = true;     // the object took one more value afterwards
  int32_t error = test::kUntouched;
};

// arm() is called right before the operation under test and disarm() right
// after it; the faults count from arm().
struct Faults {
  // Whatever a scenario sets up before this call is neither counted nor refused.
  std::function<void()> arm;
  // Must come before the object is looked at: describing and testing it calls the host again, and
  // those calls should neither meet the fault nor add to the count.
  std::function<void()> disarm;
};

// One operation in a form that can be repeated at will. run must build its objects anew and
// destroy them before it returns, because Check compares the live total before and after. The
// constructor leaves load empty; the load scenarios fill it in, and failed with it, once they
// exist.
struct Scenario {
  using Run = std::function<Observed(const Bytes& input, const Faults& faults)>;
  Scenario(std::string name_, Run run_, Bytes input_, std::vector<std::string> failed_,
           std::vector<int32_t> failed_errors_ = {test::kUntouched})
      : name(std::move(name_)), run(std::move(run_)), input(std::move(input_)), failed(std::move(failed_)),
        failed_errors(std::move(failed_errors_)) {}

  std::string name;
  // Runs once: sets up, calls faults.arm(), does the operation, calls
  // faults.disarm(), then looks at the object and destroys it. input is the
  // file a load reads (cut in the cut sweep).
  Run run;
  Bytes input;                      // loads only
  std::vector<std::string> failed;  // the states allowed when the operation fails
  LoadStates load;                  // loads only: the states, and where each value ends
  // Error codes allowed on failure. Unless a scenario says otherwise, a failure must leave the
  // code unwritten.
  std::vector<int32_t> failed_errors;
};

// The values the scenarios store; made per test and gone before its end.
struct Samples {
  Value one = Value::Number(1);
  Value reals = Value::Real(2, 3, {1, 2, 3, 4, 5, 6});
  // Covers plain text, a null element, and a last element with one character inside and one
  // outside the basic plane; the latter needs two units in UTF-16 and four bytes in UTF-8.
  Value strings = Value::Strings(1, 3, {"ab", Value::NullString(), "\xC3\xA4\xF0\x9F\x98\x80"});
  Value complex = Value::Complex(1, 2, {{1, 2}, {3, 4}});
  Value big = Value::Real(1, 200, std::vector<double>(200, 0.5));  // larger than a writer's gathering
};

std::string HexOf(const Bytes& bytes) {
  std::string out;
  // Room for two digits and the terminating zero.
  char piece[4];
  for (unsigned char b : bytes) {
    std::snprintf(piece, sizeof piece, "%02x", b);
    out += piece;
  }
  return out;
}

class FailureSweep : public test::HostTest {
 protected:
  // The samples are host values, so they are made after the base fixture is set up and dropped in
  // TearDown before it is taken down.
  void SetUp() override {
    test::HostTest::SetUp();
    samples_ = std::make_unique<Samples>();
  }
  void TearDown() override {
    samples_.reset();
    test::HostTest::TearDown();
  }
  // Describes the value behind a result pointer and releases it; "none" for 0.
  static std::string Take(int64_t result) {
    // Described first, released second: the description reads the value that the release gives
    // back. The caller must not use the result again.
    if (!result) return "none";
    std::string out = Describe(test::ResultValue(result));
    test::Release(result);
    return out;
  }

  // A Container holding values, for a scenario.
  static std::unique_ptr<Object> ContainerOf(const std::vector<const Value*>& values) {
    auto c = std::make_unique<Object>(Module().container);
    Args args;
    for (const Value* v : values) args.Add(*v);
    // A soft check, because a fatal gtest assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(c->Do(CN_APPEND, args).result, 1);
    return c;
  }

  // Sets the entries one at a time through the Map's own member, so a scenario starts from a Map
  // built the ordinary way.
  static std::unique_ptr<Object> MapOf(const std::vector<std::pair<std::string, const Value*>>& entries) {
    auto m = std::make_unique<Object>(Module().map);
    for (const auto& [key, value] : entries) {
      Value k = Value::String(key);
      EXPECT_EQ(Member(*m, MAP_SET, {&k, value}).result, 1);
    }
    return m;
  }

  // Appends a number and checks that it arrived: the Container is usable.
  static bool ContainerUsable(Object& c) {
    // Changes the object, so the contents a test wants to see have to be read before this.
    const size_t before = ContainerContents(c).size();
    Value x = Value::Number(42);
    return Member(c, CN_APPEND, {&x}).result == 1 && ContainerContents(c).size() == before + 1;
  }

  // Looks for the new key instead of comparing sizes. The key must not occur in a scenario, or an
  // entry from before would pass for the new one.
  static bool MapUsable(Object& m) {
    Value k = Value::String("usable");
    Value x = Value::Number(42);
    return Member(m, MAP_SET, {&k, &x}).result == 1 && MapContents(m).count("usable") == 1;
  }

  // Observes a Container after its operation: its contents, then usability.
  static Observed AfterContainer(Object& c, const Call& call, std::string returned = "") {
    Observed o;
    // Takes 1 for success. Members that answer with a pointer have to be turned into 1 or 0 by the
    // scenario first.
    o.done = call.result == 1;
    o.error = call.error_code;
    // The contents are recorded before the usability test below adds a value of its own.
    o.state = Joined(ContainerContents(c));
    o.returned = std::move(returned);
    o.usable = ContainerUsable(c);
    return o;
  }

  // The counterpart for a Map, with the same order: contents first, then the test that adds an
  // entry.
  static Observed AfterMap(Object& m, const Call& call, std::string returned = "") {
    Observed o;
    o.done = call.result == 1;
    o.error = call.error_code;
    o.state = Joined(MapContents(m));
    o.returned = std::move(returned);
    o.usable = MapUsable(m);
    return o;
  }

  std::vector<Scenario> Scenarios();
  // The scenarios keep references to these values, so they can be built after SetUp and must not
  // be run after TearDown.
  std::unique_ptr<Samples> samples_;

  // Runs every scenario under each refusal of inject, k from 1 until the
  // operation makes fewer calls than k; answers the number of runs in which
  // the fault was met.
  int64_t Sweep(const char* what, void (*inject)(int64_t), int64_t (*calls)());
  // Checks one run against its scenario.
  void Check(const Scenario& s, const Observed& o, const Observed& whole, const std::string& at,
             int64_t live_before, int64_t bad_closes_before);
};

// The checks on handles, live objects and usability hold for both outcomes. After them a run
// either succeeded and must match the clean run, or failed and must have ended in a state and with
// an error code that the scenario lists.
void FailureSweep::Check(const Scenario& s, const Observed& o, const Observed& whole, const std::string& at,
                         int64_t live_before, int64_t bad_closes_before) {
  EXPECT_EQ(refhost_files_opened(), refhost_files_closed()) << at << ": every handle is closed";
  EXPECT_EQ(refhost_bad_closes(), bad_closes_before) << at << ": no handle is closed twice";
  EXPECT_EQ(refhost_live_total(), live_before) << at << ": nothing is left live";
  EXPECT_TRUE(o.usable) << at << ": the object stays usable";
  // Success in spite of a fault is accepted, as an operation may get by without the refused call,
  // but then nothing may be missing from its result.
  if (o.done) {
    EXPECT_EQ(o.state, whole.state) << at << ": done means done in full";
    EXPECT_EQ(o.returned, whole.returned) << at;
    EXPECT_EQ(o.error, whole.error) << at;
    return;
  }
  EXPECT_NE(std::find(s.failed.begin(), s.failed.end(), o.state), s.failed.end())
      << at << ": a failure leaves a state it may leave; holds\n" << o.state;
  EXPECT_NE(std::find(s.failed_errors.begin(), s.failed_errors.end(), o.error), s.failed_errors.end())
      << at << ": error code " << o.error;
}

// Takes the injector and the counter of the same kind of call. An operation that makes three calls
// is run with k = 1, 2 and 3, each meeting the fault, and with k = 4, which meets none and ends
// the loop; that adds 3 to runs. This relies on the counter including the refused call, so that
// made reaches k when the fault was met.
int64_t FailureSweep::Sweep(const char* what, void (*inject)(int64_t), int64_t (*calls)()) {
  int64_t runs = 0;
  const std::vector<Scenario> scenarios = Scenarios();
  for (const Scenario& s : scenarios) {
    int64_t made = 0;
    const Faults clean{[] { refhost_reset_counters(); }, [&] { made = calls(); }};
    // The clean run is the yardstick for state, return value and error code. Without it there is
    // nothing to compare with, so a scenario that fails here is reported and left out.
    const Observed whole = s.run(s.input, clean);
    EXPECT_TRUE(whole.done) << s.name << " fails without a fault";
    if (!whole.done) continue;
    for (int64_t k = 1;; ++k) {
      const int64_t live_before = refhost_live_total();
      const int64_t bad_closes_before = refhost_bad_closes();
      const Faults faults{[&] {
                            // Reset first, so that k counts from the operation and not from the
                            // setup before it.
                            refhost_reset_counters();
                            inject(k);
                          },
                          [&] {
                            // The count is read before the checks on the object add calls of their
                            // own; then 0 switches the fault off.
                            made = calls();
                            inject(0);
                          }};
      const Observed o = s.run(s.input, faults);
      if (k <= made) ++runs;
      Check(s, o, whole, s.name + ", " + what + " " + std::to_string(k), live_before, bad_closes_before);
      // Fewer calls than k means that the fault was not reached, so this run must succeed. A
      // scenario without calls of this kind stops here at k = 1 and adds nothing to runs.
      if (made < k) {
        EXPECT_TRUE(o.done) << s.name << ": untouched by the fault, the operation succeeds";
        break;
      }
      // Keeps a counter that grows along with k from turning the sweep into an endless loop.
      if (k > 100000) {
        ADD_FAILURE() << s.name << ": no end";
        break;
      }
    }
  }
  return runs;
}

// The lambdas outlive this function. They may therefore hold references to the samples, which
// belong to the fixture, but have to copy paths, keys and other locals.
std::vector<Scenario> FailureSweep::Scenarios() {
  std::vector<Scenario> out;
  const Value& one = samples_->one;
  const Value& reals = samples_->reals;
  const Value& strings = samples_->strings;
  const Value& complex = samples_->complex;
  const Value& big = samples_->big;
  const std::string path_out = TempPath("saved.tnv").string();
  const std::string path_in = TempPath("input.tnv").string();

  // ---- Containers ----
  out.push_back({"create with values",
                 [&reals, &strings, &complex](const Bytes&, const Faults& f) {
                   Args args{&reals, &strings, &complex};
                   f.arm();
                   const Call call = test::Invoke(Module().container, nullptr, OP_CREATE, 0, args);
                   f.disarm();
                   Observed o;
                   // Create answers with a handle, not with 1, so AfterContainer does not fit. On
                   // failure there is no object to look at, and the state stays the empty text,
                   // the one state allowed.
                   o.done = call.result != 0;
                   o.error = call.error_code;
                   if (!o.done) return o;
                   void* instance = refhost_instance_for(static_cast<int>(call.result));
                   Args none;
                   // Here the state is just the count of values held, fetched from the new object
                   // before it is destroyed below.
                   o.state = Take(test::Invoke(Module().container, instance, OP_GET, CN_COUNT, none).result);
                   Value handle = Value::Number(static_cast<double>(call.result));
                   Args destroy{&handle};
                   test::Invoke(Module().container, instance, OP_DESTROY, 0, destroy);
                   return o;
                 },
                 {},
                 {""}});
  {
    // Append may stop halfway: a failure can leave the values taken in so far, in order. The list
    // of states ends before the third value, because holding all three would be success.
    auto before = Joined(std::vector<std::string>{Describe(one)});
    out.push_back({"append",
                   [&one, &reals, &strings, &complex](const Bytes&, const Faults& f) {
                     auto c = ContainerOf({&one});
                     Args args{&reals, &strings, &complex};
                     f.arm();
                     const Call call = c->Do(CN_APPEND, args);
                     f.disarm();
                     return AfterContainer(*c, call);
                   },
                   {},
                   {before, Joined(std::vector<std::string>{Describe(one), Describe(reals)}),
                    Joined(std::vector<std::string>{Describe(one), Describe(reals), Describe(strings)})}});
  }
  // Set and insert, unlike append, have to be all or nothing: the one state allowed after a
  // failure is the two values as they were.
  const std::string two_held = Joined(std::vector<std::string>{Describe(one), Describe(reals)});
  out.push_back({"set",
                 [&one, &reals, &strings](const Bytes&, const Faults& f) {
                   auto c = ContainerOf({&one, &reals});
                   Value index = Value::Number(2);
                   f.arm();
                   const Call call = Member(*c, CN_SET, {&index, &strings});
                   f.disarm();
                   return AfterContainer(*c, call);
                 },
                 {},
                 {two_held}});
  // Position 1 lies in front of the held values; 5 lies past the two held, so slots 3 and 4 come
  // into being empty.
  for (double at : {1.0, 5.0}) {
    out.push_back({"insert at " + std::to_string(static_cast<int>(at)),
                   [at, &one, &reals, &complex](const Bytes&, const Faults& f) {
                     auto c = ContainerOf({&one, &reals});
                     Value index = Value::Number(at);
                     f.arm();
                     const Call call = Member(*c, CN_INSERT, {&index, &complex});
                     f.disarm();
                     return AfterContainer(*c, call);
                   },
                   {},
                   {two_held}});
  }
  out.push_back({"item",
                 [&strings](const Bytes&, const Faults& f) {
                   auto c = ContainerOf({&strings});
                   Value index = Value::Number(1);
                   Args args{&index};
                   f.arm();
                   const Call call = c->Get(CN_ITEM, args);
                   f.disarm();
                   // Turns the pointer into the 1 or 0 that AfterContainer expects. Take describes
                   // and releases the value while the arguments are evaluated, thus before the
                   // contents are read.
                   Call as_call{call.result ? 1 : 0, call.error_code};
                   return AfterContainer(*c, as_call, Take(call.result));
                 },
                 {},
                 {Joined(std::vector<std::string>{Describe(strings)})}});
  out.push_back({"container save",
                 [path_out, &one, &reals, &strings, &complex, &big](const Bytes&, const Faults& f) {
                   auto c = ContainerOf({&reals, &big, &strings, &complex});
                   Value index = Value::Number(6);
                   EXPECT_EQ(Member(*c, CN_INSERT, {&index, &one}).result, 1);  // slot 5 empty
                   Value path = Value::String(path_out);
                   f.arm();
                   const Call call = Member(*c, CN_SAVE, {&path});
                   f.disarm();
                   const Bytes saved = test::ReadFileBytes(path_out);
                   // Comparing the bytes as text makes a save that reports success under a fault
                   // produce the same file as the clean run. After a failure the file is not
                   // judged.
                   return AfterContainer(*c, call, call.result == 1 ? HexOf(saved) : "");
                 },
                 {},
                 {Joined(std::vector<std::string>{Describe(reals), Describe(big), Describe(strings), Describe(complex),
                                                  "empty", Describe(one)})}});

  // ---- Maps ----
  const std::string long_key(300, 'k');
  // Returns a fresh Map on each call. It holds a short key, one of 300 bytes and the empty key.
  // long_key is copied into it because the scenarios call it after this function has returned.
  auto map_of_three = [long_key, &reals, &strings, &complex] {
    return MapOf({{"a", &reals}, {long_key, &strings}, {"", &complex}});
  };
  const std::string three_held =
      Joined(std::map<std::string, std::string>{{"a", Describe(reals)}, {long_key, Describe(strings)},
                                                {"", Describe(complex)}});
  // "new" adds an entry and "a" replaces one; both must leave the three entries as they were on
  // failure. The captured pointer leads to a string literal, so it stays valid.
  for (const char* key : {"new", "a"}) {
    out.push_back({std::string("map set ") + key,
                   [map_of_three, key, &one](const Bytes&, const Faults& f) {
                     auto m = map_of_three();
                     Value k = Value::String(key);
                     f.arm();
                     const Call call = Member(*m, MAP_SET, {&k, &one});
                     f.disarm();
                     return AfterMap(*m, call);
                   },
                   {},
                   {three_held}});
  }
  out.push_back({"keys",
                 [map_of_three](const Bytes&, const Faults& f) {
                   auto m = map_of_three();
                   Args none;
                   f.arm();
                   const Call call = m->Get(MAP_KEYS, none);
                   f.disarm();
                   // As for item, a pointer counts as success. This is the one scenario in which a
                   // failure may also write ERR_NO_MEMORY.
                   Call as_call{call.result ? 1 : 0, call.error_code};
                   return AfterMap(*m, as_call, Take(call.result));
                 },
                 {},
                 {three_held},
                 {test::kUntouched, ERR_NO_MEMORY}});
  out.push_back({"lookup",
                 [map_of_three, long_key, &strings](const Bytes&, const Faults& f) {
                   auto m = map_of_three();
                   Value k = Value::String(long_key);
                   Args args{&k};
                   f.arm();
                   const Call call = m->Get(MAP_LOOKUP, args);
                   f.disarm();
                   const std::string returned = Take(call.result);
                   // A nonzero result does not prove success here, because a lookup that failed
                   // may still answer with a value. The run counts as done if the strings stored
                   // under the long key came back.
                   Call as_call{returned == Describe(strings) ? 1 : 0, call.error_code};
                   Observed o = AfterMap(*m, as_call, returned);
                   // On failure the answer may be nothing or the number 0. Anything else is added
                   // to the state text, which then matches no allowed state and makes Check report
                   // it.
                   if (!o.done && returned != "none" && returned != Describe(Value::Number(0))) o.state += "wrong answer";
                   return o;
                 },
                 {},
                 {three_held}});
  out.push_back({"map save",
                 [map_of_three, path_out, &big](const Bytes&, const Faults& f) {
                   auto m = map_of_three();
                   // A key of 2000 bytes next to a large value makes both the name and the value
                   // record long.
                   Value k = Value::String(std::string(2000, 'b'));
                   EXPECT_EQ(Member(*m, MAP_SET, {&k, &big}).result, 1);
                   Value path = Value::String(path_out);
                   f.arm();
                   const Call call = Member(*m, MAP_SAVE, {&path});
                   f.disarm();
                   const Bytes saved = test::ReadFileBytes(path_out);
                   return AfterMap(*m, call, call.result == 1 ? HexOf(saved) : "");
                 },
                 {},
                 {Joined(std::map<std::string, std::string>{{"a", Describe(reals)},
                                                            {long_key, Describe(strings)},
                                                            {"", Describe(complex)},
                                                            {std::string(2000, 'b'), Describe(big)}})}});

  // ---- loads ----
  for (int version : {1, 2, 3}) {
    // Four values, each of which gives a state, so with the state before the load there are five.
    std::vector<Part> parts = SampleValues(version);
    // Records a Container skips, between the values.
    parts.insert(parts.begin() + 1, Part{Record(version, 300, Hex("AA BB CC")), {}, {}});
    // The header again, in the middle of the file. Having the shape of a record, it can be stepped
    // over like one with an unknown tag.
    parts.insert(parts.begin() + 2, Part{Header(version), {}, {}});
    parts.insert(parts.begin() + 3, Name(version, "a"));
    const std::vector<std::string> before = {Describe(one)};
    const Bytes file = FileOf(version, parts);
    Scenario s{"container load, version " + std::to_string(version),
               [path_in, &one](const Bytes& input, const Faults& f) {
                 // Written before arm, with the input handed in by the caller, so the cut sweep
                 // can use the same lambda with a shorter file.
                 test::WriteFileBytes(path_in, input);
                 auto c = ContainerOf({&one});
                 Value path = Value::String(path_in);
                 f.arm();
                 const Call call = Member(*c, CN_LOAD, {&path});
                 f.disarm();
                 return AfterContainer(*c, call);
               },
               file, {}};
    s.load = ContainerLoadStates(before, version, parts);
    s.failed = s.load.states;  // a failure at the end record keeps every value
    out.push_back(s);

    // The same bytes as a stream inside a compound file. A cut shortens the stream and not the
    // file around it, so the states and offsets of the plain load hold here unchanged.
    if (version == 3) {
      const std::string path_cfb = TempPath("input.cfb").string();
      Scenario compound{"container load, compound file",
                        [path_cfb, &one](const Bytes& input, const Faults& f) {
                          EXPECT_TRUE(test::WriteCompoundFile(path_cfb, {{"Container 1", input}}));
                          auto c = ContainerOf({&one});
                          Value path = Value::String(path_cfb);
                          f.arm();
                          const Call call = Member(*c, CN_LOAD, {&path});
                          f.disarm();
                          return AfterContainer(*c, call);
                        },
                        file, {}};
      compound.load = s.load;
      compound.failed = s.failed;
      out.push_back(compound);
    }

    // A Map file: names of each prefix size, a value replacing one held, a
    // name the file holds wrongly (the empty key), and skipped records.
    const std::string umlaut = version == 3 ? "\xC3\xA4" : "\xE4";
    std::vector<Part> values = SampleValues(version);
    std::vector<Part> map_parts;
    // Takes the name as the file spells it and the key it should become in UTF-8. They differ for
    // the umlaut before version 3, where the byte E4 has to turn into C3 A4.
    auto name = [&](const std::string& bytes, const std::string& key) {
      Part p = Name(version, bytes);
      p.key = key;
      map_parts.push_back(p);
    };
    name("a", "a");
    map_parts.push_back(values[0]);
    name(long_key, long_key);
    map_parts.push_back(values[2]);
    // A skipped record right before a name: it must neither change the current key nor add an
    // entry.
    map_parts.push_back(Part{Record(version, 161, Hex("01 00 00 00 01 00 00 00 00 00 00 00")), {}, {}});
    name(umlaut, "\xC3\xA4");
    map_parts.push_back(values[3]);
    // "b" is held before the load, so the value after this name replaces it; "z" is not in the
    // file and has to survive.
    name("b", "b");
    map_parts.push_back(values[1]);
    // The body announces a name of 0xFFFE = 65534 bytes and ends right there. The expected key is
    // the empty one, given explicitly, so the next value must not land under "b".
    Part wrong{Record(version, 114, Hex("FF FE FF")), {}, std::string()};
    map_parts.push_back(wrong);
    map_parts.push_back(values[0]);
    const std::map<std::string, std::string> map_before = {{"b", Describe(one)}, {"z", Describe(complex)}};
    Scenario m{"map load, version " + std::to_string(version),
               [path_in, &one, &complex](const Bytes& input, const Faults& f) {
                 test::WriteFileBytes(path_in, input);
                 auto map = MapOf({{"b", &one}, {"z", &complex}});
                 Value path = Value::String(path_in);
                 f.arm();
                 const Call call = Member(*map, MAP_LOAD, {&path});
                 f.disarm();
                 return AfterMap(*map, call);
               },
               FileOf(version, map_parts), {}};
    // Computed from the same parts that make up the file, so the expected states follow when a
    // record is added or moved.
    m.load = MapLoadStates(map_before, version, map_parts);
    m.failed = m.load.states;  // a failure at the end record keeps every value
    out.push_back(m);
  }
  return out;
}

TEST_F(FailureSweep, EveryRefusedAllocation) {
  // The two functions must be of the same kind; counting another kind of call than the one refused
  // would end the loop at the wrong k. The scenarios are built a second time below just for their
  // number.
  const int64_t runs = Sweep("allocation", refhost_fail_allocation, refhost_allocation_count);
  std::printf("failure sweep: %zu scenarios, %lld runs with one allocation refused\n", Scenarios().size(),
              static_cast<long long>(runs));
}

TEST_F(FailureSweep, EveryFailedRead) {
  // Scenarios that read nothing pass once untouched and do not add to the printed runs.
  const int64_t runs = Sweep("read", refhost_fail_read, refhost_read_count);
  std::printf("failure sweep: %zu scenarios, %lld runs with one read failed\n", Scenarios().size(),
              static_cast<long long>(runs));
}

TEST_F(FailureSweep, EveryFailedWrite) {
  // This bears on the saves; for a scenario that writes nothing the first run is also the last.
  const int64_t runs = Sweep("write", refhost_fail_write, refhost_write_count);
  std::printf("failure sweep: %zu scenarios, %lld runs with one write failed\n", Scenarios().size(),
              static_cast<long long>(runs));
}

// Each load with its input cut at every byte: exactly the values whose
// records lie whole before the cut are taken in, and the load answers 0.
TEST_F(FailureSweep, EveryCutOfTheInput) {
  int64_t runs = 0;
  size_t loads = 0;
  for (const Scenario& s : Scenarios()) {
    // An empty input marks a scenario that is not a load.
    if (s.input.empty()) continue;
    ++loads;
    // No fault is set, as the short file is the fault; the counters are still reset so that the
    // handle counts start afresh.
    const Faults none{[] { refhost_reset_counters(); }, [] {}};
    // Begins with an empty file and stops one byte short of the whole one, which would load
    // successfully.
    for (size_t cut = 0; cut < s.input.size(); ++cut) {
      const int64_t live_before = refhost_live_total();
      const int64_t bad_closes_before = refhost_bad_closes();
      const Observed o = s.run(Bytes(s.input.begin(), s.input.begin() + static_cast<long>(cut)), none);
      ++runs;
      const std::string at = s.name + ", cut at " + std::to_string(cut);
      // Counts the value records that end at or before the cut. With ends[0] at 50, a cut at 49
      // gives 0 and a cut at 50 gives 1, and that number picks the expected state.
      const size_t taken = static_cast<size_t>(
          std::count_if(s.load.ends.begin(), s.load.ends.end(), [cut](size_t end) { return end <= cut; }));
      // Holds for a cut inside the end record too: all values are in by then, but the load must
      // still report failure.
      EXPECT_FALSE(o.done) << at;
      EXPECT_EQ(o.state, s.load.states[taken]) << at;
      EXPECT_TRUE(o.usable) << at;
      EXPECT_EQ(o.error, test::kUntouched) << at;
      EXPECT_EQ(refhost_files_opened(), refhost_files_closed()) << at;
      EXPECT_EQ(refhost_bad_closes(), bad_closes_before) << at;
      EXPECT_EQ(refhost_live_total(), live_before) << at;
    }
  }
  std::printf("failure sweep: %zu loads, %lld runs with the input cut short\n", loads, static_cast<long long>(runs));
}

}  // namespace
