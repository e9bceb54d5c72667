// Script: the input as a tnmap script, read a group of lines at a time and
// checked, then run statement by statement by tnmap's interpreter against
// the module (linked in, its callbacks driven through the protocol's client)
// with the reference host, as tnmap run runs it. The script language has no
// loops; at most kMostStatements statements of an input run, the host allows
// no allocation over 1 MiB, and m.InitHash(n) runs only with a number n of
// at most kMostSlots as written (the module makes its table in memory of its
// own), so no input hangs the target or fills its memory. Files are made
// only in a folder of the process's own: a statement with a string that
// could name another place (holding '/', '\' or ':') is not run, and the
// folder is emptied after each input that opened a file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/interpreter.h"
#include "tools/tnmap/syntax.h"

namespace {

constexpr int kMostStatements = 64;
constexpr double kMostSlots = 65536;

bool SafeText(const std::vector<std::optional<TnString>>& strings) {
  for (const std::optional<TnString>& text : strings)
    if (text && text->find_first_of(u"/\\:") != TnString::npos) return false;
  return true;
}

// A number as written, of at most kMostSlots.
bool SmallNumber(const tnmap::Expr& expr) {
  return expr.form == tnmap::Expr::Form::Literal && expr.literal.kind == tnmap::Kind::Real &&
         expr.literal.reals.size() == 1 && std::fabs(expr.literal.reals[0]) <= kMostSlots;
}

// Whether expr holds no string that could name a file outside the folder,
// and asks a Map's InitHash for no more than kMostSlots: the module makes
// its table in memory of its own, past the host's ceiling.
bool Safe(const tnmap::Expr& expr) {
  if (expr.form == tnmap::Expr::Form::Literal && !SafeText(expr.literal.strings)) return false;
  if (expr.form == tnmap::Expr::Form::Member && expr.name == "InitHash")
    for (const auto& argument : expr.arguments)
      if (!SmallNumber(*argument)) return false;
  if (expr.target && !Safe(*expr.target)) return false;
  for (const auto& argument : expr.arguments)
    if (!Safe(*argument)) return false;
  for (const auto& [place, element] : expr.others)
    if (!Safe(*element)) return false;
  return true;
}

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = fuzz::TempPath("script");
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  // A value, a Map's table (m.InitHash(n)) or a Container's growth is at most
  // 1 MiB here: a script of a few lines could otherwise have each run fill
  // the 64 MiB the other targets allow.
  refhost_allocation_ceiling(size_t{1} << 20);
  tnmap::UseCallbacks(CnCallback, MapCallback);
  std::filesystem::create_directories(Folder());
  fuzz::Check(chdir(Folder().c_str()) == 0, "cannot enter the script's folder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::Begin();
  {
    // Read twice, as tnmap run reads a script: checked, then run.
    const auto each_group = [text](const std::function<bool(std::string&, int)>& take) {
      size_t given = 0;
      tnmap::ScriptReader reader([text, &given](char* buffer, size_t n) {
        n = std::min(n, text.size() - given);
        std::memcpy(buffer, text.data() + given, n);
        given += n;
        return n;
      });
      std::string group;
      int first_line = 1;
      while (reader.Next(&group, &first_line))
        if (!take(group, first_line)) return false;
      return true;
    };
    const bool checked = each_group([](std::string& group, int first_line) {
      tnmap::SyntaxError error;
      const bool ok = tnmap::ParseStatements(group, first_line, &error, nullptr, nullptr);
      fuzz::Check(ok || !error.message.empty(), "a syntax error without a message");
      return ok;
    });
    if (checked) {
      tnmap::Interpreter interpreter;
      int statements = 0;
      each_group([&](std::string& group, int first_line) {
        tnmap::SyntaxError error;
        std::string after;
        const bool ok = tnmap::ParseStatements(
            group, first_line, &error,
            [&](tnmap::Statement& statement) {
              if (++statements > kMostStatements || (statement.expr && !Safe(*statement.expr))) return;
              interpreter.Run(statement);
            },
            &after);
        fuzz::Check(ok, "a script that was checked does not parse again");
        return true;
      });
      interpreter.Finish();
    }
  }
  // Files are made only through the host (x_file_open, which counts each
  // one it opens): an input that opened none left the folder empty.
  std::error_code ignored;
  if (refhost_files_opened() > 0)
    for (const auto& entry : std::filesystem::directory_iterator(Folder(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  fuzz::End();
  return 0;
}
