/*
 * Failures go to standard error here, so a caller only tests the bool; OpenInput comes first,
 * since PlanLoad takes the path and the name shown in messages from the InputFile it filled.
 */
#include "tools/tnmap/load_plan.h"

#include <optional>
#include <utility>

#include "tools/tnmap/host.h"

namespace tnmap {

bool OpenInput(const std::string& path, InputFile* input) {
  std::string reason;
  if (input->Open(path, &reason)) return true;
  PrintError(path + ": " + reason);
  return false;
}

bool PlanLoad(const InputFile& input, const FileOptions& options, LoadPlan* plan) {
  const std::string& shown = input.shown();
  std::string problem;
  if (!plan->file.Open(input.path(), &problem)) {
    PrintError(shown + ": " + problem);
    return false;
  }
  // Asked only after Open, as compound() describes the opened file; a refusal leaves plan->file
  // open but as and account unset.
  if (options.as == ReadAs::kMap && plan->file.compound()) {
    PrintError(shown + ": a compound file loads only into a Container; leave out --as map");
    return false;
  }
  // A file read as a Container to choose how it loads is not read again.
  std::optional<ReadAccount> container_read;
  plan->as = ChooseReadAs(plan->file, options.as, &container_read);
  if (container_read) plan->account = std::move(*container_read);
  else plan->file.Read(plan->as, nullptr, &plan->account);
  // Events are printed but do not turn the answer to false: a caller that minds them must look in
  // plan->account.
  for (const std::string& event : plan->account.events) PrintError(shown + ": " + event);
  plan->replaces = plan->account.replaces;
  return true;
}

}  // namespace tnmap
