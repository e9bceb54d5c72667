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
//
// Bounds, each a syntax error naming the limit and the place: brackets and
// member calls nested kMaxNesting deep, a number or a name of kMaxTokenLength
// characters, a string of kMaxStringLength bytes of script, a statement
// (the lines it spans) of kMaxStatementLength bytes. None of them is met by
// a script a person writes; they keep a hostile script from running tnmap
// out of stack or memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tnmap/value.h"

namespace tnmap {

constexpr int kMaxNesting = 200;
constexpr size_t kMaxTokenLength = 4096;
constexpr size_t kMaxStringLength = size_t{64} << 20;
constexpr size_t kMaxStatementLength = size_t{256} << 20;

struct Expr {
  enum class Form { Literal, Variable, Matrix, Call, Member };
  Form form = Form::Literal;
  int line = 0;
  Value literal;                                   // Literal
  std::string name;                                // Variable, Call (function), Member (member)
  std::unique_ptr<Expr> target;                    // Member: the object
  std::vector<std::unique_ptr<Expr>> arguments;    // Call, Member
  // Matrix: its elements row by row, as written. A number written as such
  // is held in numbers (its imaginary part in imaginary, which is empty
  // until a complex number comes); any other element is in others, with its
  // place, and holds a 0 in numbers. A large literal matrix thus takes 8 or
  // 16 bytes an element.
  std::vector<size_t> row_lengths;
  std::vector<double> numbers;
  std::vector<double> imaginary;
  std::vector<std::pair<size_t, std::unique_ptr<Expr>>> others;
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

// Parses source as ParseScript does, handing each statement to take as soon
// as it is parsed (take may keep its parts). Each statement's echo, and the
// lines after the last one in *echo_after, are made only when echo_after is
// not null. A null take only checks the source, keeping no values. False on
// the first error, with *error filled in; the statements before it have
// been handed over.
bool ParseStatements(std::string_view source, int first_line, SyntaxError* error,
                     const std::function<void(Statement&)>& take, std::string* echo_after);

// Reads a script a group of whole lines at a time, each group the fewest
// lines that close every bracket and string they open, so that a script of
// any length is parsed and run in the memory of its longest statement. A
// group also ends, unfinished, as soon as it holds a token or string longer
// than its limit or is longer than kMaxStatementLength: its parse then names
// the limit there. read fills a buffer and answers the bytes it put there (0
// at the end); a UTF-8 byte-order mark at the start is left out.
class ScriptReader {
 public:
  using Read = std::function<size_t(char* buffer, size_t size)>;
  // size_hint: the script's size when known (0: not known), by which a long
  // group's text is made room for once.
  explicit ScriptReader(Read read, uint64_t size_hint = 0) : read_(std::move(read)), size_hint_(size_hint) {}

  // The next group into *text (its lines as written, each ending in its
  // line end but perhaps the last of the script), with the number of its
  // first line; false at the end of the script.
  bool Next(std::string* text, int* first_line);

  // Why the last group ended before its lines closed what they opened:
  // Token, it holds a name, number or string longer than its limit, which
  // its parse names; Length, it is longer than kMaxStatementLength.
  enum class Cut { None, Token, Length };
  Cut cut() const { return cut_; }

 private:
  bool Fill();

  Read read_;
  uint64_t size_hint_;
  uint64_t consumed_ = 0;  // bytes handed out in groups
  // What read_ gave last: size_ bytes of room_; pieces of 4 KiB at first,
  // each read that fills one doubling it up to 1 MiB, so that a short
  // script is read in a short buffer.
  std::unique_ptr<char[]> buffer_;
  size_t room_ = 0;
  size_t size_ = 0;
  size_t at_ = 0;       // the first byte of buffer_ not handed out
  bool ended_ = false;  // read_ has answered 0
  bool started_ = false;
  int line_ = 1;        // of the next group
  Cut cut_ = Cut::None;
};

// The lines of a statement typed over several lines as one line that means
// the same, for the prompt's history: a line end inside a string as \n,
// inside a matrix as "; ", inside parentheses as a space; the comments of
// all lines but the last left out. One line comes back as it is.
std::string OneLineForm(std::string_view source);

}  // namespace tnmap
