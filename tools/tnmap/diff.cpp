// tnmap diff: two value files compared by their values, as the module loads
// them: a version-2 file and a version-3 file of the same values are the same.
//
// Both files are read with the module's reader, side by side: a Container's
// values pairwise, one batch of each file held at a time; a Map's keys as
// they come, a value held only until the same key comes from the other file
// (at once when both files hold their keys in the same order).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/tn_xlib.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/load_plan.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/platform.h"
#include "tools/tnmap/text.h"
#include "tools/tnmap/value.h"
#include "values/value.h"

namespace tnmap {
namespace {

constexpr int kSame = 0;
constexpr int kDifferent = 1;
constexpr int kTrouble = 2;

// Differences shown one a line; past them, a count.
constexpr size_t kDifferencesShown = 10;
// Values a reader hands over at a time, and their bytes (a larger value goes alone).
constexpr size_t kBatchValues = 4096;
constexpr uint64_t kBatchBytes = uint64_t{4} << 20;
// The bytes of a Map's values held while their keys wait for the other file;
// past them, values that wait are held as a digest.
constexpr uint64_t kHeldBytes = uint64_t{64} << 20;
// Characters of a string element shown, and bytes of one that is no text.

uint64_t BytesOf(const ScriptValue& value) {
  const uint64_t count = ElementCount(value.matrix);
  switch (value.type) {
    case VALUE_REAL_MATRIX: return count * kRealElementSize;
    case VALUE_COMPLEX_MATRIX: return count * kComplexElementSize;
    default: return count * 16;  // a string element's slot and buffer, at least
  }
}

// A value and its key as a reader handed them over, owned until released.
struct Taken {
  ScriptValue* value = nullptr;
  TnString key;
};

// The values of a value file a batch at a time, as a load of it reads them.
// The module's reader hands each value to a taker as it reads it; here it
// runs on a thread of its own that gathers a batch and waits until the next
// is asked for, so that two files are read side by side. Only one of the
// threads runs at any time (the reference host, as a host, is used from one
// thread at a time).
class ValueStream final : ValueTaker {
 public:
  ValueStream(ValueFile& file, ReadAs as) : file_(file), as_(as) {}
  ValueStream(const ValueStream&) = delete;
  ValueStream& operator=(const ValueStream&) = delete;
  ~ValueStream() {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_) {
        stop_ = true;
        Pass(lock, true);
      }
      lock.unlock();
      thread_.join();
    }
    for (Taken& taken : batch_) ValueFree(taken.value);
    for (size_t i = next_; i < mine_.size(); ++i) ValueFree(mine_[i].value);
  }

  // The next value, which the caller then owns (ValueFree), and its key in a
  // Map read; false after the last value, or when the read stopped short.
  bool Next(Taken* taken) {
    if (next_ == mine_.size()) {
      mine_.clear();
      next_ = 0;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_) {
        if (!thread_.joinable()) {
          reader_turn_ = true;
          try {
            thread_ = std::thread([this] { Run(); });
          } catch (const std::system_error&) {
            done_ = true;
            no_thread_ = true;
            return false;
          }
          turned_.wait(lock, [this] { return !reader_turn_; });
        } else {
          Pass(lock, true);
        }
      }
      mine_.swap(batch_);
      if (mine_.empty()) return false;
    }
    *taken = std::move(mine_[next_++]);
    return true;
  }

  // Once Next answered false: whether the read reached the end record.
  bool complete() const { return complete_; }
  bool no_thread() const { return no_thread_; }

 private:
  // The reader's thread: the whole read, handing over a batch whenever one
  // is full, and what is left at the end.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    reader_lock_ = &lock;
    const int read = file_.Read(as_, this, nullptr);  // as the module loads it
    complete_ = read == 1;
    done_ = true;
    reader_turn_ = false;
    turned_.notify_all();
  }

  // A full batch is handed over before the next value goes in; a value that
  // comes after the caller has stopped is refused, which ends the read.
  bool Take(ScriptValue* record, TnStringView key) override {
    if (batch_.size() >= kBatchValues || batch_bytes_ >= kBatchBytes) {
      batch_bytes_ = 0;
      Pass(*reader_lock_, false);
      if (stop_) return false;
    }
    batch_bytes_ += BytesOf(*record);
    batch_.push_back({record, TnString(key)});
    return true;
  }

  // Gives the turn to the reader (to_reader) or to the caller, and waits
  // until it comes back.
  void Pass(std::unique_lock<std::mutex>& lock, bool to_reader) {
    reader_turn_ = to_reader;
    turned_.notify_all();
    turned_.wait(lock, [this, to_reader] { return reader_turn_ != to_reader || (to_reader && done_); });
  }

  ValueFile& file_;
  const ReadAs as_;
  std::mutex mutex_;
  std::condition_variable turned_;
  std::thread thread_;
  std::unique_lock<std::mutex>* reader_lock_ = nullptr;
  bool reader_turn_ = false;
  bool done_ = false;
  bool stop_ = false;
  bool complete_ = false;
  bool no_thread_ = false;
  std::vector<Taken> batch_;  // the reader's, filling
  uint64_t batch_bytes_ = 0;
  std::vector<Taken> mine_;   // the caller's, being taken
  size_t next_ = 0;
};

// ---- values compared ----

// "real 2x3"
std::string ShapeText(const ValueView& view) {
  return std::string(KindName(view.kind)) + " " + std::to_string(view.rows) + "x" + std::to_string(view.cols);
}

size_t ElementBytes(const ValueView& view) { return view.kind == Kind::Complex ? 16 : 8; }

bool SameElement(const ValueView& a, const ValueView& b, size_t i) {
  if (a.kind == Kind::String) return a.strings[i] == b.strings[i];  // bytes; a null element is no bytes
  const size_t n = ElementBytes(a);
  return std::memcmp(reinterpret_cast<const char*>(a.reals) + i * n, reinterpret_cast<const char*>(b.reals) + i * n,
                     n) == 0;
}

// Element i of view as tnmap shows it, a long text cut after its first
// characters from code unit from (with "…" before it when that is not 0).
std::string ElementShown(const ValueView& view, size_t i, size_t from = 0) {
  Value one;
  one.kind = view.kind;
  one.rows = one.cols = 1;
  switch (view.kind) {
    case Kind::Real: one.reals = {view.reals[i]}; break;
    case Kind::Complex: one.complexes = {{view.reals[2 * i], view.reals[2 * i + 1]}}; break;
    case Kind::String: {
      const std::string_view bytes = view.strings[i];
      if (!bytes.data()) {
        one.strings.emplace_back(std::nullopt);
        break;
      }
      if (bytes.size() % 2) return "<" + HexShown(bytes) + ">";  // no UTF-16 text: its bytes
      // Enough code units for the characters shown and one more.
      const size_t all = bytes.size() / 2;
      from = std::min(from, all);
      const size_t units = std::min(all - from, 2 * (kCharactersShown + 1));
      TnString text(units, u'\0');
      std::memcpy(text.data(), bytes.data() + 2 * from, units * 2);
      return (from > 0 ? "…" : "") + QuotedShown(text);
    }
  }
  return ElementText(one, 0);
}

// Where two string elements' texts first differ, a little before it: the
// code unit from which both are shown (0 when the start shows it).
size_t ShownFrom(std::string_view a, std::string_view b) {
  if (!a.data() || !b.data() || a.size() % 2 || b.size() % 2) return 0;
  size_t unit = 0;
  while (2 * unit + 1 < a.size() && 2 * unit + 1 < b.size() && a[2 * unit] == b[2 * unit] &&
         a[2 * unit + 1] == b[2 * unit + 1])
    ++unit;
  if (unit < kCharactersShown - 10) return 0;
  size_t from = unit - 10;
  // Not between the two halves of a surrogate pair.
  const auto low_half = [](std::string_view bytes, size_t at) {
    const unsigned high_byte = static_cast<unsigned char>(bytes[2 * at + 1]);
    return high_byte >= 0xDC && high_byte <= 0xDF;
  };
  if (low_half(a, from)) --from;
  return from;
}

// "element 5 (row 2, column 2)", or "element 5" of a row or a column.
std::string ElementName(const ValueView& view, size_t i) {
  std::string name = "element " + std::to_string(i + 1);
  if (view.rows > 1 && view.cols > 1) {
    const size_t rows = static_cast<size_t>(view.rows);
    name += " (row " + std::to_string(i % rows + 1) + ", column " + std::to_string(i / rows + 1) + ")";
  }
  return name;
}

// How a (of the first file) and b (of the second) differ, after "value 3: ";
// nullopt when they are the same.
std::optional<std::string> Difference(const ScriptValue& a_value, const ScriptValue& b_value) {
  const ValueView a = ViewOfRecord(a_value);
  const ValueView b = ViewOfRecord(b_value);
  if (a.kind != b.kind || a.rows != b.rows || a.cols != b.cols)
    return ShapeText(a) + " in the first, " + ShapeText(b) + " in the second";
  if (a.kind != Kind::String && a.count > 0 &&
      std::memcmp(a.reals, b.reals, a.count * ElementBytes(a)) == 0)  // the usual case, at memory speed
    return std::nullopt;
  size_t first = a.count;
  size_t differing = 0;
  for (size_t i = 0; i < a.count; ++i) {
    if (SameElement(a, b, i)) continue;
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return std::nullopt;
  const size_t from = a.kind == Kind::String ? ShownFrom(a.strings[first], b.strings[first]) : 0;
  const std::string elements =
      ElementShown(a, first, from) + " in the first, " + ElementShown(b, first, from) + " in the second";
  if (a.count == 1) return elements;
  if (differing == 1) return ElementName(a, first) + ": " + elements;
  return std::to_string(differing) + " of " + std::to_string(a.count) + " elements differ; the first, " +
         ElementName(a, first) + ": " + elements;
}

// A digest of a value (its kind, shape and elements' bits), for values whose
// other side comes too late to hold them.
struct Digest {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const Digest&) const = default;
};

class Digester {
 public:
  void Add(const void* bytes, size_t n) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t word = 0;
      std::memcpy(&word, p, 8);
      Word(word);
    }
    uint64_t tail = n;
    for (size_t i = 0; i < n; ++i) tail = (tail << 8) | p[i];
    Word(tail ^ 0xA5A5A5A5A5A5A5A5ull);
  }
  void Word(uint64_t word) {
    a_ = Rotate((a_ ^ word) * 0x9E3779B97F4A7C15ull, 31);
    b_ = Rotate((b_ + word) * 0xC2B2AE3D27D4EB4Full, 27) ^ a_;
  }
  Digest Finish() const { return {Mix(a_ ^ Rotate(b_, 17)), Mix(b_ + a_)}; }

 private:
  static uint64_t Rotate(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
  static uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
  }
  uint64_t a_ = 0x243F6A8885A308D3ull;
  uint64_t b_ = 0x13198A2E03707344ull;
};

Digest DigestOf(const ScriptValue& value) {
  const ValueView view = ViewOfRecord(value);
  Digester digester;
  digester.Word((uint64_t{static_cast<uint32_t>(view.kind)} << 62) ^
                (uint64_t{static_cast<uint32_t>(view.rows)} << 31) ^ static_cast<uint32_t>(view.cols));
  if (view.kind != Kind::String) {
    if (view.count) digester.Add(view.reals, view.count * ElementBytes(view));
  } else {
    for (const std::string_view bytes : view.strings) {
      digester.Word(bytes.size());
      digester.Add(bytes.data() ? bytes.data() : "", bytes.size());
    }
  }
  return digester.Finish();
}

// ---- what is printed ----

// The differences, a line each under a title, up to kDifferencesShown; with
// brief, only the title. Written as found, so a long comparison shows its
// first differences at once.
class Report {
 public:
  Report(std::string a, std::string b, bool brief) : a_(std::move(a)), b_(std::move(b)), brief_(brief) {}

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  bool brief() const { return brief_; }
  // With brief, a difference found is all there is to know.
  bool enough() const { return brief_ && found_ > 0; }

  // A difference of count values (or keys), said by line.
  void Add(const std::string& line, uint64_t count = 1) {
    if (found_++ == 0) Write(a_ + " and " + b_ + " differ" + (brief_ ? "\n" : ":\n"));
    if (brief_) return;
    if (lines_ < kDifferencesShown) {
      ++lines_;
      Write("  " + line + "\n");
    } else {
      more_ += count;
    }
  }
  // The title alone, with why (a Map and a Container).
  void Differ(const std::string& why) {
    ++found_;
    Write(a_ + " and " + b_ + " differ" + (brief_ ? "" : ": " + why) + "\n");
  }

  // The exit status: kSame, kDifferent, or kTrouble when standard output failed.
  int Finish(const char* noun) {
    if (more_ > 0)
      Write("  … and " + std::to_string(more_) + " more " + noun + (more_ == 1 ? " differs\n" : "s differ\n"));
    // What standard output holds must arrive too: a write that fails only at
    // the flush is trouble, not a difference.
    if (failed_ || !FinishOut()) return kTrouble;
    return found_ > 0 ? kDifferent : kSame;
  }

 private:
  void Write(const std::string& text) { failed_ = !WriteOut(text) || failed_; }

  const std::string a_;
  const std::string b_;
  const bool brief_;
  uint64_t found_ = 0;
  size_t lines_ = 0;
  uint64_t more_ = 0;
  bool failed_ = false;
};

std::string Count(uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A read that stopped short the second time (the file changed since, or the
// reference host refused the memory): trouble.
int StoppedShort(const std::string& shown, const ValueStream& stream) {
  PrintError(shown + (stream.no_thread() ? ": tnmap could not start a thread to read it"
                                         : ": the read stopped short this time (the file changed meanwhile, or the "
                                           "reference host refused the memory for a value)"));
  return kTrouble;
}

// Two Containers, value by value.
int DiffContainers(const InputFile& a_file, LoadPlan& a_plan, const InputFile& b_file, LoadPlan& b_plan,
                   Report& report) {
  ValueStream a(a_plan.file, ReadAs::kContainer);
  ValueStream b(b_plan.file, ReadAs::kContainer);
  uint64_t index = 0;
  Taken from_a;
  Taken from_b;
  bool more_a = true;
  bool more_b = true;
  while (!report.enough()) {
    more_a = a.Next(&from_a);
    more_b = b.Next(&from_b);
    if (!more_a || !more_b) break;
    ++index;
    const std::optional<std::string> difference = Difference(*from_a.value, *from_b.value);
    ValueFree(from_a.value);
    ValueFree(from_b.value);
    if (difference) report.Add("value " + std::to_string(index) + ": " + *difference);
  }
  if (report.enough()) return report.Finish("value");
  if (!more_a && !a.complete()) return StoppedShort(a_file.shown(), a);
  if (!more_b && !b.complete()) return StoppedShort(b_file.shown(), b);
  if (more_a || more_b) {
    // One has ended: the values left in the other are in it only.
    ValueStream& longer = more_a ? a : b;
    ValueFree((more_a ? from_a : from_b).value);
    uint64_t left = 1;
    if (!report.brief()) {
      for (Taken taken; longer.Next(&taken); ++left) ValueFree(taken.value);
      if (!longer.complete()) return StoppedShort((more_a ? a_file : b_file).shown(), longer);
    }
    const uint64_t a_count = index + (more_a ? left : 0);
    const uint64_t b_count = index + (more_b ? left : 0);
    const std::string first = std::to_string(index + 1);
    const std::string which = left == 1   ? "value " + first
                              : left == 2 ? "values " + first + " and " + std::to_string(index + 2)
                                          : "values " + first + " to " + std::to_string(index + left);
    report.Add(which + " only in the " + (more_a ? "first" : "second") + " (which holds " +
                   Count(more_a ? a_count : b_count, "value") + ", the other " +
                   std::to_string(more_a ? b_count : a_count) + ")",
               left);
  }
  return report.Finish("value");
}

// A key whose value came from one file and waits for the other's: the value
// itself, or past kHeldBytes its digest and shape.
struct Waiting {
  uint64_t order = 0;  // when it came
  ScriptValue* value = nullptr;
  Digest digest;
  std::string shape;
};

class MapComparison {
 public:
  MapComparison(Report& report) : report_(report) {}
  ~MapComparison() {
    for (auto* waiting : {&waiting_[0], &waiting_[1]})
      for (auto& entry : *waiting)
        if (entry.second.value) ValueFree(entry.second.value);
  }

  // The value under key from side 0 (the first file) or 1, which this then owns.
  void Came(int side, const TnString& key, ScriptValue* value) {
    auto& others = waiting_[1 - side];
    const auto found = others.find(key);
    if (found == others.end()) {
      Wait(side, key, value);
      return;
    }
    Waiting& other = found->second;
    std::optional<std::string> difference;
    if (other.value) {
      difference = side == 0 ? Difference(*value, *other.value) : Difference(*other.value, *value);
      held_ -= BytesOf(*other.value);
      ValueFree(other.value);
    } else {
      const std::string shape = ShapeText(ViewOfRecord(*value));
      if (shape != other.shape) {
        difference = side == 0 ? shape + " in the first, " + other.shape + " in the second"
                               : other.shape + " in the first, " + shape + " in the second";
      } else if (!(DigestOf(*value) == other.digest)) {
        difference = "the elements differ (" + shape + " in both)";
      }
    }
    ValueFree(value);
    others.erase(found);
    if (difference) report_.Add("key " + QuotedText(key) + ": " + *difference);
  }

  // The keys of one file only, in the order they came, and the end.
  int Finish() {
    for (int side = 0; side < 2; ++side) {
      std::vector<std::pair<uint64_t, const TnString*>> only;
      for (const auto& [key, waiting] : waiting_[side]) only.emplace_back(waiting.order, &key);
      std::sort(only.begin(), only.end());
      for (const auto& [order, key] : only)
        report_.Add("key " + QuotedText(*key) + " only in the " + (side == 0 ? "first" : "second"));
    }
    return report_.Finish("key");
  }

 private:
  void Wait(int side, const TnString& key, ScriptValue* value) {
    Waiting waiting;
    waiting.order = order_++;
    const uint64_t bytes = BytesOf(*value);
    if (held_ + bytes <= kHeldBytes) {
      held_ += bytes;
      waiting.value = value;
    } else {
      waiting.digest = DigestOf(*value);
      waiting.shape = ShapeText(ViewOfRecord(*value));
      ValueFree(value);
    }
    waiting_[side].emplace(key, waiting);
  }

  Report& report_;
  std::unordered_map<TnString, Waiting> waiting_[2];
  uint64_t order_ = 0;
  uint64_t held_ = 0;
};

// A Map's values as its load stores them, gathered whole (the last value
// read under a key, in the place of the key's first): for a file in which
// values replace others under one key.
class MapGathering final : public ValueTaker {
 public:
  ~MapGathering() {
    for (Taken& entry : entries)
      if (entry.value) ValueFree(entry.value);
  }
  bool Take(ScriptValue* record, TnStringView key) override {
    const auto [found, fresh] = places_.try_emplace(TnString(key), entries.size());
    if (fresh) {
      entries.push_back({record, TnString(key)});
    } else {
      ValueFree(entries[found->second].value);
      entries[found->second].value = record;
    }
    return true;
  }
  std::vector<Taken> entries;

 private:
  std::unordered_map<TnString, size_t> places_;
};

// Two Maps, key by key: both read side by side, unless values replace others
// in one, which is then gathered first.
int DiffMaps(const InputFile& a_file, LoadPlan& a_plan, const InputFile& b_file, LoadPlan& b_plan, Report& report) {
  MapComparison comparison(report);
  if (a_plan.replaces || b_plan.replaces) {
    const InputFile* files[2] = {&a_file, &b_file};
    LoadPlan* plans[2] = {&a_plan, &b_plan};
    for (int side = 0; side < 2; ++side) {
      MapGathering gathered;
      if (plans[side]->file.Read(ReadAs::kMap, &gathered, nullptr) != 1) {
        PrintError(files[side]->shown() + ": the read stopped short this time (the file changed meanwhile, or the "
                                          "reference host refused the memory for a value)");
        return kTrouble;
      }
      for (Taken& entry : gathered.entries) {
        comparison.Came(side, entry.key, entry.value);  // which then owns it
        entry.value = nullptr;
      }
    }
    return comparison.Finish();
  }
  ValueStream a(a_plan.file, ReadAs::kMap);
  ValueStream b(b_plan.file, ReadAs::kMap);
  bool more_a = true;
  bool more_b = true;
  Taken taken;
  while ((more_a || more_b) && !report.enough()) {
    if (more_a && (more_a = a.Next(&taken))) comparison.Came(0, taken.key, taken.value);
    if (more_b && (more_b = b.Next(&taken))) comparison.Came(1, taken.key, taken.value);
  }
  if (report.enough()) return report.Finish("key");
  if (!a.complete()) return StoppedShort(a_file.shown(), a);
  if (!b.complete()) return StoppedShort(b_file.shown(), b);
  return comparison.Finish();
}

}  // namespace

int DiffFiles(const std::string& a_path, const std::string& b_path, const FileOptions& options, bool brief) {
  InputFile inputs[2];
  LoadPlan plans[2];
  const std::string* paths[2] = {&a_path, &b_path};
  for (int side = 0; side < 2; ++side) {
    if (!OpenInput(*paths[side], &inputs[side]) || !PlanLoad(inputs[side], options, &plans[side])) return kTrouble;
    if (!plans[side].account.complete) {
      const std::string& shown = inputs[side].shown();
      PrintError(shown + ": the module could not load it (" + plans[side].account.problem + ")" +
                 (inputs[side].is_stdin() ? "" : "; tnmap show " + ShellQuoted(shown) + " lists what it holds"));
      return kTrouble;
    }
  }
  Report report(inputs[0].shown(), inputs[1].shown(), brief);
  const bool a_map = plans[0].as == ReadAs::kMap;
  const bool b_map = plans[1].as == ReadAs::kMap;
  if (a_map != b_map) {
    report.Differ(std::string("the first loads as a ") + (a_map ? "Map" : "Container") + ", the second as a " +
                  (b_map ? "Map" : "Container"));
    return report.Finish("value");
  }
  return a_map ? DiffMaps(inputs[0], plans[0], inputs[1], plans[1], report)
               : DiffContainers(inputs[0], plans[0], inputs[1], plans[1], report);
}

}  // namespace tnmap
