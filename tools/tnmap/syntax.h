// The tnmap script language: its syntax tree and parser. The language is
// described for users in docs/script-language.md; in short:
//
//   script     := { statement (NEWLINE | ';' | ',') }     ';' hides the value
//   statement  := 'clear' { NAME } | NAME '=' expr | expr
//   expr       := primary { '.' NAME [ '(' args ')' ] }
//   primary    := NUMBER | STRING | NAME [ '(' args ')' ] | '[' rows ']' | '(' expr ')'
//   rows       := row { (';' | NEWLINE) row },  row := { expr [','] }
//
// Numbers: 2.5  -1e3  Inf  NaN  2i  3+4i  1-Infi.  Strings: "a\"b\n\u00E4"; a
// string may run over lines, each line end (CR LF or LF) giving a \n.
// '#' starts a comment that runs to the end of the line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tnmap/value.h"

namespace tnmap {

struct Expr {
  enum class Form { Literal, Variable, Matrix, Call, Member };
  Form form = Form::Literal;
  int line = 0;
  Value literal;                                   // Literal
  std::string name;                                // Variable, Call (function), Member (member)
  std::unique_ptr<Expr> target;                    // Member: the object
  std::vector<std::unique_ptr<Expr>> arguments;    // Call, Member
  std::vector<std::vector<std::unique_ptr<Expr>>> rows;  // Matrix
};

struct Statement {
  enum class Form { Assign, Evaluate, Clear };
  Form form = Form::Evaluate;
  int line = 0;
  bool quiet = false;               // ended with ';'
  // What run --echo prints before it runs: the script's lines from the last
  // one shown up to the end of this statement's last line, comments included;
  // its own lines after ">> " (the first) and ".. ", the others as they are.
  std::string echo;
  std::string name;                 // Assign: the variable
  std::unique_ptr<Expr> expr;       // Assign, Evaluate
  std::vector<std::string> names;   // Clear: empty means every variable
};

struct Script {
  std::vector<Statement> statements;
  std::string echo_after;  // the lines after the last statement, as they are
};

struct SyntaxError {
  int line = 0;
  int column = 0;
  std::string message;
  bool incomplete = false;  // the source ends inside a bracket or a string: more lines may complete it
};

// Parses the whole source (UTF-8); lines are counted from first_line. On the
// first error, nullopt with *error filled in.
std::optional<Script> ParseScript(std::string_view source, int first_line, SyntaxError* error);

// The lines of a statement typed over several lines as one line that means
// the same, for the prompt's history: a line end inside a string as \n,
// inside a matrix as "; ", inside parentheses as a space; the comments of
// all lines but the last left out. One line comes back as it is.
std::string OneLineForm(std::string_view source);

}  // namespace tnmap
