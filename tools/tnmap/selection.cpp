/*
 * Turns command-line selectors into a set of keys or of index ranges, checks that set against a
 * file, and filters the values a load hands over. Parse comes first and fills the lists that
 * Chooses and Check read. Check runs a read of its own with SelectionCheck as observer, so a bad
 * selector is reported before values are taken. ChosenValues then sits between a load and its
 * taker, numbers each value and asks Chooses about it.
 */
#include "tools/tnmap/selection.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include "tools/tnmap/text.h"
#include "values/value.h"

namespace tnmap {
namespace {

// Keys a message lists of a Map in which a selected key is not.
constexpr size_t kKeysListed = 5;

// A whole number from 1 in plain digits.
bool ParseIndex(std::string_view text, uint64_t* index) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *index);
  // A number too large for 64 bits leaves an error, and 0 is refused because indexes count from 1.
  // Leading zeros pass: 007 is 7.
  return error == std::errc() && end == text.data() + text.size() && *index >= 1;
}

std::string ValuesText(uint64_t n) {
  if (n == 0) return "it holds no value";
  return n == 1 ? "it holds 1 value" : "it holds " + std::to_string(n) + " values (1 to " + std::to_string(n) + ")";
}

// What a load reads of a file, without its values: the number of values, and
// of a Map whether each selected key is there and its first keys.
class SelectionCheck final : public ReadObserver {
 public:
  // Holds wanted by reference, so the map must outlive the check. The count is that of the keys as
  // given; a repeated key has one place in wanted, so only that first place in found is ever set.
  SelectionCheck(const std::unordered_map<TnStringView, size_t>& wanted, size_t count)
      : found(count, false), wanted_(wanted) {}
  void Name(const RecordHead& /*head*/, uint64_t /*body_bytes*/, std::string_view /*bytes*/,
            TnStringView key) override {
    key_.assign(key.data(), key.size());
  }
  // A key counts as found when a value under it ends, not at its name, so a name with no value
  // after it finds nothing.
  void MatrixEnd(const RecordHead& /*head*/, uint64_t /*body_bytes*/, const ScriptValue* /*value*/) override {
    ++values;
    if (const auto wanted = wanted_.find(key_); wanted != wanted_.end()) found[wanted->second] = true;
    // This test comes before the size test, or a key already listed that turns up again would set
    // more_keys once the list is full.
    if (std::find(first_keys.begin(), first_keys.end(), key_) != first_keys.end()) return;
    if (first_keys.size() < kKeysListed) first_keys.push_back(key_);
    else more_keys = true;
  }
  uint64_t values = 0;
  std::vector<bool> found;
  std::vector<TnString> first_keys;  // the first kKeysListed, in the order read
  bool more_keys = false;            // and there are others

 private:
  const std::unordered_map<TnStringView, size_t>& wanted_;
  TnString key_;  // the current key of a Map read; the empty key before any name
};

}  // namespace

// Call it once for a Selection, since the lists are only appended to. For a Container ranges_[i]
// comes from given_[i], which Check relies on for its message.
bool Selection::Parse(const std::vector<std::string>& selectors, ReadAs as, std::string* problem) {
  as_ = as;
  given_ = selectors;
  for (const std::string& text : selectors) {
    if (as == ReadAs::kMap) {
      keys_.push_back(Utf16FromUtf8Lossy(text));
      continue;
    }
    // Only the first colon splits: in 2:5:7 the second part is 5:7, which ParseIndex refuses, as
    // it does the empty part of ":5".
    const size_t colon = text.find(':');
    Range range;
    const bool read = colon == std::string::npos
                          ? ParseIndex(text, &range.first) && (range.last = range.first, true)
                          : ParseIndex(std::string_view(text).substr(0, colon), &range.first) &&
                                ParseIndex(std::string_view(text).substr(colon + 1), &range.last);
    if (!read) {
      *problem = QuotedShown(Utf16FromUtf8Lossy(text)) + " picks no value of a Container: give an index from 1 (3) or a range of them (2:5)";
      return false;
    }
    if (range.last < range.first) {
      *problem = "the range " + text + " runs backwards; write " + std::to_string(range.last) + ":" +
                 std::to_string(range.first);
      return false;
    }
    ranges_.push_back(range);
  }
  // The views are taken only now, since a push_back could move the strings and leave earlier views
  // dangling. For a repeated key emplace keeps the first place.
  for (size_t i = 0; i < keys_.size(); ++i) key_index_.emplace(keys_[i], i);
  merged_ = ranges_;
  std::sort(merged_.begin(), merged_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  size_t kept = 0;
  for (const Range& range : merged_) {
    // Given 9:12, 2:5, 6 and 10, the sorted ranges become 2:6 and 9:12, as 6 touches 5 and 10 lies
    // inside. Writing in place works because kept never passes the range being read.
    if (kept > 0 && range.first <= merged_[kept - 1].last + 1) merged_[kept - 1].last = std::max(merged_[kept - 1].last, range.last);
    else merged_[kept++] = range;
  }
  merged_.resize(kept);
  return true;
}

bool Selection::Chooses(uint64_t index, TnStringView key) const {
  if (empty()) return true;
  if (as_ == ReadAs::kMap) return key_index_.count(key) > 0;
  // The first range that ends at index or after it.
  const auto range = std::lower_bound(merged_.begin(), merged_.end(), index,
                                      [](const Range& r, uint64_t i) { return r.last < i; });
  // The ranges are apart and in order, so no other can hold index. With 2:6 and 9:12, index 7
  // finds 9:12, which starts too late.
  return range != merged_.end() && range->first <= index;
}

bool Selection::Check(ValueFile& file, std::string* problem) const {
  if (empty()) return true;
  SelectionCheck check(key_index_, keys_.size());
  file.Read(as_, nullptr, &check);
  if (as_ != ReadAs::kMap) {
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (ranges_[i].last <= check.values) continue;
      // Names the first missing value. In a file of 5 values, 4:9 gives "no value 6 (of 4:9)",
      // while 7:9 gives "no value 7".
      const bool one = ranges_[i].first == ranges_[i].last || ranges_[i].first > check.values;
      *problem = "there is no value " + std::to_string(one ? ranges_[i].first : check.values + 1) +
                 (one ? "" : " (of " + given_[i] + ")") + ": " + ValuesText(check.values);
      return false;
    }
    return true;
  }
  for (size_t i = 0; i < keys_.size(); ++i) {
    // Looked up through key_index_, so that a repeated key reads the one place in found that was
    // set for it.
    if (check.found[key_index_.at(keys_[i])]) continue;
    std::string what = "there is no key " + QuotedShown(keys_[i]) + ": ";
    if (check.first_keys.empty()) {
      what += "the Map holds no key";
    } else {
      const bool all = !check.more_keys;
      what += all ? "its keys are " : "its first keys are ";
      for (size_t k = 0; k < check.first_keys.size(); ++k)
        what += (k ? ", " : "") + QuotedShown(check.first_keys[k]);
      if (!all) what += " (tnmap show --summary lists them all)";
    }
    *problem = what;
    return false;
  }
  return true;
}

bool ChosenValues::Take(ScriptValue* record, TnStringView key) {
  // The index goes up for values left out too, so that it stays the value's place in the file. One
  // ChosenValues therefore serves one load.
  if (selection_.Chooses(++index_, key)) return next_.Take(record, key);
  ValueFree(record);
  return true;
}

}  // namespace tnmap
