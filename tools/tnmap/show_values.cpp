// tnmap show FILE SELECTOR...: the values picked, as a load reads them, each
// shown as the prompt shows a value.
#include <cstring>
#include <string>
#include <vector>

#include "objects/value_map.h"
#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/load_plan.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/selection.h"
#include "tools/tnmap/text.h"
#include "tools/tnmap/value.h"
#include "values/value.h"

namespace tnmap {
namespace {

// The elements of a view, copied.
Value ValueOfView(const ValueView& view) {
  Value value;
  value.kind = view.kind;
  value.rows = view.rows;
  value.cols = view.cols;
  switch (view.kind) {
    case Kind::Real: value.reals.assign(view.reals, view.reals + view.count); break;
    case Kind::Complex:
      for (size_t i = 0; i < view.count; ++i) value.complexes.emplace_back(view.reals[2 * i], view.reals[2 * i + 1]);
      break;
    case Kind::String:
      for (size_t i = 0; i < view.strings.size(); ++i) {
        const std::string_view bytes = view.strings[i];
        if (!bytes.data()) {
          value.strings.emplace_back(std::nullopt);
          continue;
        }
        TnString text((bytes.size() + 1) / sizeof(tn_char), 0);
        std::memcpy(text.data(), bytes.data(), bytes.size());
        if (bytes.size() % 2) {
          if (value.odd_length.empty()) value.odd_length.resize(view.strings.size());
          value.odd_length[i] = true;
        }
        value.strings.emplace_back(std::move(text));
      }
      break;
  }
  return value;
}

// Each value the selection chooses shown on standard output, and every value
// released: "value 3 = ..." of a Container, "\"key\" = ..." of a Map.
class ShownValues final : public ValueTaker {
 public:
  ShownValues(const Selection& selection, bool keyed, std::string whole_hint)
      : selection_(selection), keyed_(keyed), whole_hint_(std::move(whole_hint)) {}
  bool Take(ScriptValue* record, TnStringView key) override {
    if (selection_.Chooses(++index_, key)) Show(key, *record);
    ValueFree(record);
    return true;
  }
  void Show(TnStringView key, const ScriptValue& record) {
    const std::string name = keyed_ ? QuotedText(key) : "value " + std::to_string(index_);
    WriteOut(ShownValue(name, ValueOfView(ViewOfRecord(record)), whole_hint_));
  }

 private:
  const Selection& selection_;
  const bool keyed_;
  const std::string whole_hint_;  // empty: every value whole
  uint64_t index_ = 0;            // the value's, from 1 in the order read
};

// A Map's chosen values gathered as its load stores them: the last value
// read under a key, in the place of the key's first.
class ChosenGathering final : public ValueTaker {
 public:
  bool Take(ScriptValue* record, TnStringView key) override { return map.Set(key, record); }
  ValueMap map;
};

}  // namespace

int ShowValues(const std::string& path, const ShowOptions& options, const std::vector<std::string>& selectors) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  LoadPlan plan;
  if (!PlanLoad(input, FileOptions(), &plan)) return kExitFailed;
  Selection selection;
  if (std::string problem; !selection.Parse(selectors, plan.as, &problem) || !selection.Check(plan.file, &problem)) {
    PrintError(input.shown() + ": " + problem);
    return kExitFailed;
  }
  const bool keyed = plan.as == ReadAs::kMap;
  ShownValues shown(selection, keyed, options.all ? "" : "--all");
  int read = 0;
  if (plan.replaces) {
    ChosenGathering gathered;
    ChosenValues chosen(selection, gathered);
    read = plan.file.Read(plan.as, &chosen, nullptr);
    gathered.map.ForEach([&](TnStringView key, const ScriptValue* value) { shown.Show(key, *value); });
  } else {
    read = plan.file.Read(plan.as, &shown, nullptr);
  }
  if (read == 1) return kExitOk;
  PrintError(input.shown() + ": " +
             (plan.account.complete ? std::string("the reference host refused the memory to read it")
                                    : plan.account.problem + "; shown: the values read before it"));
  return kExitFailed;
}

}  // namespace tnmap
