#include "tools/tnmap/syntax.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

struct Token {
  enum class Kind { Number, String, Name, Punct, Newline, End };
  Kind kind = Kind::End;
  int line = 0;
  size_t offset = 0;    // of its first byte in the source
  size_t end = 0;       // just past its last byte
  char punct = 0;       // Punct: one of = ( ) [ ] , ; .
  std::string name;     // Name
  double re = 0;        // Number: its real part
  double im = 0;        // Number: its imaginary part, when complex
  bool complex = false;
  TnString text;        // String
};

// Elements of a matrix past which its storage is made for the rest of the source.
constexpr size_t kLargeMatrix = size_t{1} << 16;

// Once a matrix has kLargeMatrix numbers: room at once for as many as the
// rest of the source can hold (two bytes each at the least), so that its
// numbers are never copied to grow; the room not used is never touched.
void MakeRoom(std::vector<double>* numbers, std::vector<double>* imaginary, size_t rest) {
  if (numbers->size() != kLargeMatrix) return;
  numbers->reserve(numbers->size() + rest / 2 + 1);
  if (!imaginary->empty()) imaginary->reserve(numbers->capacity());
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Value ComplexNumber(double re, double im) {
  Value v;
  v.kind = Kind::Complex;
  v.rows = v.cols = 1;
  v.complexes = {{re, im}};
  return v;
}

// The value a Number or String token holds.
Value TokenValue(Token& token) {
  if (token.kind == Token::Kind::String) return Value::Text(std::move(token.text));
  return token.complex ? ComplexNumber(token.re, token.im) : Value::Number(token.re);
}

std::string TooLong(const char* what, size_t limit) {
  return std::string(what) + " longer than " + std::to_string(limit) + " characters, tnmap's limit";
}

class Lexer {
 public:
  Lexer(std::string_view source, int first_line) : source_(source), line_(first_line) {}

  // The column of the byte at offset, counted in characters as a terminal
  // shows them. Only errors need it, so it is worked out here and not kept
  // for every token: that would take time in the square of a line's length.
  int ColumnAt(size_t offset) const {
    // At offset 0 there is nothing to look back at, and offset - 1 would wrap round and make rfind
    // search the whole source. Columns count from 1: in "a = ?" the '?' at offset 4 is in column
    // 5.
    const size_t newline = offset == 0 ? std::string_view::npos : source_.rfind('\n', offset - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    return static_cast<int>(DisplayWidth(source_.substr(start, offset - start))) + 1;
  }

  // Plain real numbers after the token just read, each after blanks (digits,
  // a '.', an exponent, a '-' before; followed by a blank or the end of its
  // row or matrix, and not by a member call), appended to *numbers (and a 0
  // to a non-empty *imaginary) when keep. Answers how many; the next token
  // is what follows them. A large literal matrix is read here, a number in a
  // few nanoseconds, with no token made for it.
  size_t PlainNumbers(std::vector<double>* numbers, std::vector<double>* imaginary, bool keep) {
    const std::string_view s = source_;
    const auto blank = [&s](size_t at) { return at < s.size() && (s[at] == ' ' || s[at] == '\t'); };
    const auto digit = [&s](size_t at) { return at < s.size() && IsDigit(s[at]); };
    size_t n = 0;
    while (blank(pos_)) {
      size_t q = pos_;
      while (blank(q)) ++q;
      const size_t start = q;
      if (q < s.size() && s[q] == '-') ++q;
      const size_t digits = q;
      while (digit(q)) ++q;
      const bool whole = q > digits;
      if (q < s.size() && s[q] == '.') {
        ++q;
        while (digit(q)) ++q;
      }
      if (!whole && q - digits < 2) break;  // no digit
      if (q < s.size() && (s[q] == 'e' || s[q] == 'E')) {
        ++q;
        if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
        if (!digit(q)) break;
        while (digit(q)) ++q;
      }
      if (q - start > kMaxTokenLength) break;
      const char next = q < s.size() ? s[q] : '\n';
      if (!(next == ' ' || next == '\t' || next == ']' || next == ';' || next == ',' || next == '\n' || next == '\r' ||
            next == '#'))
        break;
      size_t after = q;
      while (blank(after)) ++after;
      if (after < s.size() && s[after] == '.' && !digit(after + 1)) break;  // a member of this number
      double x = 0;
      if (q - start == 1) {
        x = s[start] - '0';
      } else {
        const auto result = std::from_chars(s.data() + start, s.data() + q, x);
        if (result.ec != std::errc() || result.ptr != s.data() + q) break;  // as Lex reads it
      }
      if (keep) {
        MakeRoom(numbers, imaginary, s.size() - q);
        numbers->push_back(x);
        if (!imaginary->empty()) imaginary->push_back(0);
      }
      ++n;
      pos_ = q;
    }
    return n;
  }

  // Whether a '(' or '[' read so far is not closed yet.
  bool InsideBrackets() const { return open_brackets_ > 0; }

  // The next token; false with *error set on a lexical error.
  bool Next(Token* token, SyntaxError* error) {
    const bool ok = Lex(token, error);
    token->end = pos_;
    return ok;
  }

 private:
  bool Lex(Token* token, SyntaxError* error) {
    SkipBlanks();
    // Each field set again (a whole new Token, made and moved in, costs more
    // than the rest of a short token's lexing).
    token->kind = Token::Kind::End;
    token->punct = 0;
    token->name.clear();
    token->re = token->im = 0;
    token->complex = false;
    token->text.clear();
    token->line = line_;
    token->offset = pos_;
    if (pos_ >= source_.size()) {
      token->kind = Token::Kind::End;
      return true;
    }
    const char c = source_[pos_];
    if (c == '\n') {
      token->kind = Token::Kind::Newline;
      ++pos_;
      ++line_;
      return true;
    }
    if (c == '"') return LexString(token, error);
    if (StartsNumber(pos_)) return LexNumber(token, error);
    if (IsNameStart(c)) {
      const size_t start = pos_;
      while (pos_ < source_.size() && IsNameChar(source_[pos_])) ++pos_;
      if (pos_ - start > kMaxTokenLength) return Fail(error, token, TooLong("a name", kMaxTokenLength));
      token->kind = Token::Kind::Name;
      token->name = std::string(source_.substr(start, pos_ - start));
      return true;
    }
    if (std::string_view("=()[],;.").find(c) != std::string_view::npos) {
      token->kind = Token::Kind::Punct;
      token->punct = c;
      ++pos_;
      if (c == '(' || c == '[') ++open_brackets_;
      if ((c == ')' || c == ']') && open_brackets_ > 0) --open_brackets_;
      return true;
    }
    if (c == '+' || c == '-')
      return Fail(error, token, "a sign must come right before a number; tnmap has no arithmetic");
    return Fail(error, token, UnexpectedText(pos_));
  }

  // What is wrong at offset at, which begins no token: the character, or
  // the byte that is no UTF-8 or no character that can be shown.
  std::string UnexpectedText(size_t at) const {
    const auto c = static_cast<unsigned char>(source_[at]);
    char hex[8];
    if (c >= 0x20 && c < 0x7F) return std::string("unexpected character '") + static_cast<char>(c) + "'";
    // Tries 2, 3 and 4 bytes and takes the first length that converts, so a character beyond ASCII
    // is shown whole. If none does, the single byte is shown in hex.
    for (size_t n = 2; c >= 0x80 && n <= 4 && at + n <= source_.size(); ++n)
      if (Utf16FromUtf8(source_.substr(at, n))) return "unexpected character '" + std::string(source_.substr(at, n)) + "'";
    std::snprintf(hex, sizeof hex, "%02X", c);
    return std::string(c >= 0x80 ? "a byte that is not UTF-8: " : "unexpected control character, byte ") + hex;
  }

  // Stops before a '\n', also at the end of a comment, because Lex has to turn it into a token and
  // count the line.
  void SkipBlanks() {
    while (pos_ < source_.size()) {
      const char c = source_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Returns false so that a caller can fail and return in one statement. The column comes from the
  // token's offset, so code that wants to point inside a token moves that offset first, as
  // LexString does.
  bool Fail(SyntaxError* error, const Token* at, std::string message) {
    error->line = at->line;
    error->column = ColumnAt(at->offset);
    error->message = std::move(message);
    return false;
  }

  // The offset may equal the source's size, where substr gives an empty view and the answer is
  // false; past that substr would throw.
  bool WordAt(size_t at, std::string_view word) const { return source_.substr(at, word.size()) == word; }

  // An unsigned number begins at: a digit, '.' and a digit, Inf or NaN.
  bool StartsUnsigned(size_t at) const {
    if (at >= source_.size()) return false;
    if (IsDigit(source_[at])) return true;
    if (source_[at] == '.' && at + 1 < source_.size() && IsDigit(source_[at + 1])) return true;
    // The word must stand alone, apart from an i for an imaginary value: Inf and Infi are numbers,
    // while Info and Infinity go on with a name character and so are names.
    if (WordAt(at, "Inf") || WordAt(at, "NaN")) {
      size_t end = at + 3;
      if (end < source_.size() && source_[end] == 'i') ++end;
      return end >= source_.size() || !IsNameChar(source_[end]);
    }
    return false;
  }

  bool StartsNumber(size_t at) const {
    if (at < source_.size() && (source_[at] == '-' || source_[at] == '+')) return StartsUnsigned(at + 1);
    return StartsUnsigned(at);
  }

  // Reads [sign] unsigned-number [i] at pos_; *imaginary tells whether it ended in i.
  bool LexReal(double* x, bool* imaginary, Token* token, SyntaxError* error) {
    const size_t token_start = pos_;
    bool negative = false;
    if (source_[pos_] == '-' || source_[pos_] == '+') negative = source_[pos_++] == '-';
    if (WordAt(pos_, "Inf") || WordAt(pos_, "NaN")) {
      *x = WordAt(pos_, "Inf") ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      pos_ += 3;
    } else {
      const size_t start = pos_;
      while (pos_ < source_.size() && IsDigit(source_[pos_])) ++pos_;
      if (pos_ < source_.size() && source_[pos_] == '.') {
        ++pos_;
        while (pos_ < source_.size() && IsDigit(source_[pos_])) ++pos_;
      }
      if (pos_ < source_.size() && (source_[pos_] == 'e' || source_[pos_] == 'E')) {
        size_t after = pos_ + 1;
        if (after < source_.size() && (source_[after] == '+' || source_[after] == '-')) ++after;
        if (after >= source_.size() || !IsDigit(source_[after]))
          return Fail(error, token, "a number's exponent needs digits, like 1e3 or 2.5e-4");
        pos_ = after;
        while (pos_ < source_.size() && IsDigit(source_[pos_])) ++pos_;
      }
      if (pos_ - token_start > kMaxTokenLength) return Fail(error, token, TooLong("a number", kMaxTokenLength));
      const std::string_view text = source_.substr(start, pos_ - start);
      const auto result = std::from_chars(text.data(), text.data() + text.size(), *x);
      if (result.ec == std::errc::result_out_of_range) {
        *x = std::numeric_limits<double>::infinity();  // beyond the largest double
      } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return Fail(error, token, "malformed number");
      }
    }
    if (negative) *x = -*x;
    *imaginary = pos_ < source_.size() && source_[pos_] == 'i';
    if (*imaginary) ++pos_;
    if (pos_ < source_.size() && IsNameChar(source_[pos_]))
      return Fail(error, token, "a number runs into letters or digits; put a space or comma between values");
    return true;
  }

  bool LexNumber(Token* token, SyntaxError* error) {
    double first = 0;
    bool imaginary = false;
    if (!LexReal(&first, &imaginary, token, error)) return false;
    token->kind = Token::Kind::Number;
    if (imaginary) {
      token->complex = true;
      token->im = first;
      return true;
    }
    // 3+4i: a real part joined to an imaginary one by its sign, no spaces.
    if (pos_ < source_.size() && (source_[pos_] == '+' || source_[pos_] == '-') && StartsUnsigned(pos_ + 1)) {
      double second = 0;
      if (!LexReal(&second, &imaginary, token, error)) return false;
      if (!imaginary) return Fail(error, token, "tnmap has no arithmetic; a complex number is written like 3+4i");
      token->complex = true;
      token->re = first;
      token->im = second;
      return true;
    }
    token->re = first;
    return true;
  }

  bool LexString(Token* token, SyntaxError* error) {
    const size_t start = pos_++;  // the opening quote
    TnString& text = token->text;
    size_t run = pos_;  // start of the plain bytes not yet converted
    const auto flush = [&](size_t end) -> bool {
      size_t bad = 0;
      const std::optional<TnString> part = Utf16FromUtf8(source_.substr(run, end - run), &bad);
      if (!part) {
        pos_ = run + bad;
        token->offset = pos_;
        return Fail(error, token, "the string holds bytes that are not UTF-8");
      }
      text += *part;
      return true;
    };
    while (true) {
      if (pos_ - start > kMaxStringLength) {
        token->offset = start;
        return Fail(error, token, "a string longer than " + std::to_string(kMaxStringLength) + " bytes, tnmap's limit");
      }
      if (pos_ >= source_.size()) {
        error->incomplete = true;
        return Fail(error, token, "string not closed: add a \"");
      }
      const char c = source_[pos_];
      if (c == '\n') ++line_;
      if (c == '\r' && pos_ + 1 < source_.size() && source_[pos_ + 1] == '\n') {  // CR LF: only the LF
        if (!flush(pos_)) return false;
        run = ++pos_;
        continue;
      }
      if (c == '"') {
        if (!flush(pos_)) return false;
        ++pos_;
        break;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (!flush(pos_)) return false;
      const char escape = pos_ + 1 < source_.size() ? source_[pos_ + 1] : '\0';
      pos_ += 2;
      switch (escape) {
        case '"': text += u'"'; break;
        case '\\': text += u'\\'; break;
        case 'n': text += u'\n'; break;
        case 't': text += u'\t'; break;
        case 'r': text += u'\r'; break;
        case 'u': {
          unsigned unit = 0;
          const std::string_view hex = source_.substr(pos_, 4);
          const auto result = std::from_chars(hex.data(), hex.data() + hex.size(), unit, 16);
          if (hex.size() != 4 || result.ptr != hex.data() + 4)
            return Fail(error, token, "\\u takes four hex digits, like \\u00E4");
          text += static_cast<tn_char>(unit);
          pos_ += 4;
          break;
        }
        default:
          return Fail(error, token, "unknown escape in a string; the escapes are \\\" \\\\ \\n \\t \\r \\uXXXX");
      }
      run = pos_;
    }
    token->kind = Token::Kind::String;
    return true;
  }

  std::string_view source_;
  size_t pos_ = 0;
  int line_;
  int open_brackets_ = 0;  // '(' and '[' not yet closed
};

class Parser {
 public:
  Parser(std::string_view source, int first_line, SyntaxError* error)
      : source_(source), lexer_(source, first_line), error_(error) {}

  bool Parse(const std::function<void(Statement&)>& take, std::string* echo_after) {
    keep_values_ = static_cast<bool>(take);
    if (!Advance()) return false;
    while (true) {
      while (IsSeparator()) {
        if (!Advance()) return false;
      }
      if (token_.kind == Token::Kind::End) {
        if (echo_after) AppendLines(echo_after, source_.substr(echoed_to_), "", "");
        return true;
      }
      Statement statement;
      const size_t start = token_.offset;
      if (!ParseStatement(&statement)) return false;
      if (!IsSeparator() && token_.kind != Token::Kind::End)
        return FailBool("expected the end of the statement (a new line, ';' or ',')");
      statement.quiet = IsPunct(';');
      if (echo_after) statement.echo = EchoUpTo(start, statement.quiet ? token_.end : previous_end_);
      if (take) take(statement);
    }
  }

 private:
  // Each line of text after a prefix (first_prefix on the first), blank lines
  // without one.
  static void AppendLines(std::string* out, std::string_view text, const char* first_prefix, const char* prefix) {
    // The position moves past the '\n' each time, so a final '\n' adds no blank line, and a last
    // line without one still gets it in the output.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) *out += at == 0 ? first_prefix : prefix;
      *out += line;
      *out += '\n';
      at = end + 1;
    }
  }

  // The echo of a statement from start to end: the lines not shown yet up to
  // the end of end's line. A statement on a line already shown with an
  // earlier one shows only its further lines. Each byte is looked at about
  // once, however many statements share a line.
  std::string EchoUpTo(size_t start, size_t end) {
    std::string echo;
    if (end < echoed_to_) return echo;  // its lines are shown already
    size_t line_end = source_.find('\n', end);
    line_end = line_end == std::string_view::npos ? source_.size() : line_end + 1;
    // Room at once for its lines, a prefix of three bytes each and the last one's line end.
    const std::string_view lines = source_.substr(echoed_to_, line_end - echoed_to_);
    echo.reserve(lines.size() + 1 + 3 * (static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1));
    if (start < echoed_to_) {
      AppendLines(&echo, source_.substr(echoed_to_, line_end - echoed_to_), ".. ", ".. ");
    } else {
      // echoed_to_ starts a line, so this looks back no further than it.
      const size_t newline = start == 0 ? std::string_view::npos : source_.rfind('\n', start - 1);
      const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
      AppendLines(&echo, source_.substr(echoed_to_, line_start - echoed_to_), "", "");
      AppendLines(&echo, source_.substr(line_start, line_end - line_start), ">> ", ".. ");
    }
    echoed_to_ = line_end;
    return echo;
  }

  bool Advance() {
    previous_end_ = token_.end;
    if (lexer_.Next(&token_, error_)) return true;
    // Keeps Fail from replacing the lexer's message when a caller up the chain reports an error of
    // its own.
    failed_ = true;
    return false;
  }

  std::nullopt_t Fail(std::string message) {
    if (!failed_) {
      error_->line = token_.line;
      error_->column = lexer_.ColumnAt(token_.offset);
      error_->incomplete = token_.kind == Token::Kind::End && lexer_.InsideBrackets();
      // The source ends inside a call or a group: which one, and where it opened.
      if (error_->incomplete && open_ && open_->what != "[") {
        const Open& open = *open_;
        message = "the script ends inside " + open.what + ", opened at line " + std::to_string(open.line) +
                  ", column " + std::to_string(lexer_.ColumnAt(open.offset)) + ": add a ')'";
      }
      error_->message = std::move(message);
      failed_ = true;
    }
    return std::nullopt;
  }

  // A '(' or '[' not closed yet: what it opens ("Container(", "c.Append(",
  // "(", "["), where, and the one it is inside. Each is held by the frame
  // that parses what it opens, which closes it before it returns (but on
  // an error, after which none is looked at).
  struct Open {
    std::string what;
    int line = 0;
    size_t offset = 0;
    const Open* outer = nullptr;
  };
  void Opened(Open* open, std::string what) {
    *open = Open{std::move(what), token_.line, token_.offset, open_};
    open_ = open;
  }
  void Closed() { open_ = open_->outer; }

  bool FailBool(std::string message) {
    Fail(std::move(message));
    return false;
  }

  bool IsPunct(char c) const { return token_.kind == Token::Kind::Punct && token_.punct == c; }
  bool IsSeparator() const { return token_.kind == Token::Kind::Newline || IsPunct(';') || IsPunct(','); }

  bool ParseStatement(Statement* statement) {
    statement->line = token_.line;
    if (token_.kind == Token::Kind::Name) {
      // A copy, since Advance overwrites token_, and what follows the name decides what the
      // statement is.
      const Token name = token_;
      if (!Advance()) return false;
      // clear is no reserved word: "clear = 3" assigns to it and "clear(1)" calls it. The names
      // after it are separated by blanks, so "clear a, b" clears a and then evaluates b. Without
      // names the list stays empty.
      if (name.name == "clear" && (token_.kind == Token::Kind::Name || IsSeparator() || token_.kind == Token::Kind::End)) {
        statement->form = Statement::Form::Clear;
        while (token_.kind == Token::Kind::Name) {
          statement->names.push_back(token_.name);
          if (!Advance()) return false;
        }
        return true;
      }
      if (IsPunct('=')) {
        if (!Advance()) return false;
        statement->form = Statement::Form::Assign;
        statement->name = name.name;
        statement->expr = ParseExpr();
        return statement->expr != nullptr;
      }
      statement->form = Statement::Form::Evaluate;
      // The name has been consumed, so ParseExpr cannot be used and its two steps are done by
      // hand. A target such as c.x is no assignment: parsing stops at the '=', and Parse reports
      // the missing end of the statement.
      statement->expr = ParsePostfix(ParseNamed(name));
      return statement->expr != nullptr;
    }
    statement->form = Statement::Form::Evaluate;
    statement->expr = ParseExpr();
    return statement->expr != nullptr;
  }

  // Every bracket and member call is a level of recursion here and in the
  // interpreter, so their nesting is bounded.
  std::unique_ptr<Expr> ParseExpr() {
    if (!Deeper(1)) return nullptr;
    std::unique_ptr<Expr> expr = ParsePostfix(ParsePrimary());
    --depth_;
    return expr;
  }

  bool Deeper(int levels) {
    depth_ += levels;
    if (depth_ <= kMaxNesting) return true;
    return FailBool("brackets and member calls nested more than " + std::to_string(kMaxNesting) +
                    " deep, tnmap's limit");
  }

  std::unique_ptr<Expr> ParsePostfix(std::unique_ptr<Expr> expr) {
    int members = 0;  // levels of this chain, given back at its end
    const auto done = [&](std::unique_ptr<Expr> result) {
      depth_ -= members;
      return result;
    };
    while (expr && IsPunct('.')) {
      ++members;
      if (!Deeper(1)) return done(nullptr);
      if (!Advance()) return done(nullptr);
      if (token_.kind != Token::Kind::Name) {
        Fail("expected a member name after '.', like c.Count");
        return done(nullptr);
      }
      auto member = std::make_unique<Expr>();
      member->form = Expr::Form::Member;
      member->line = token_.line;
      member->name = token_.name;
      member->target = std::move(expr);
      if (!Advance()) return done(nullptr);
      if (IsPunct('(')) {
        Open open;
        Opened(&open, Callee(*member) + "(");
        if (!ParseArguments(&member->arguments)) return done(nullptr);
      }
      expr = std::move(member);
    }
    return done(std::move(expr));
  }

  // A name already read: a function call when '(' follows, else a variable.
  std::unique_ptr<Expr> ParseNamed(const Token& name) {
    auto expr = std::make_unique<Expr>();
    expr->line = name.line;
    expr->name = name.name;
    expr->form = Expr::Form::Variable;
    if (IsPunct('(')) {
      expr->form = Expr::Form::Call;
      Open open;
      Opened(&open, expr->name + "(");
      if (!ParseArguments(&expr->arguments)) return nullptr;
    }
    return expr;
  }

  std::unique_ptr<Expr> ParsePrimary() {
    if (token_.kind == Token::Kind::Number || token_.kind == Token::Kind::String) {
      auto expr = std::make_unique<Expr>();
      expr->form = Expr::Form::Literal;
      expr->line = token_.line;
      if (keep_values_) expr->literal = TokenValue(token_);
      if (!Advance()) return nullptr;
      return expr;
    }
    if (token_.kind == Token::Kind::Name) {
      const Token name = token_;
      if (!Advance()) return nullptr;
      return ParseNamed(name);
    }
    if (IsPunct('[')) return ParseMatrix();
    if (IsPunct('(')) {
      Open open;
      Opened(&open, "(");
      if (!Advance() || !SkipNewlines()) return nullptr;
      std::unique_ptr<Expr> inner = ParseExpr();
      if (!inner || !SkipNewlines()) return nullptr;
      if (!IsPunct(')')) {
        Fail("expected ')'");
        return nullptr;
      }
      Closed();
      if (!Advance()) return nullptr;
      return inner;
    }
    if (token_.kind == Token::Kind::End || token_.kind == Token::Kind::Newline) {
      Fail("the statement ends where a value was expected");
      return nullptr;
    }
    Fail(std::string("expected a value, not '") + token_.punct + "'");
    return nullptr;
  }

  bool SkipNewlines() {
    while (token_.kind == Token::Kind::Newline)
      if (!Advance()) return false;
    return true;
  }

  // '(' [ expr { ',' expr } ] ')', newlines allowed inside.
  // The '(' is open_, which is closed at the ')'.
  bool ParseArguments(std::vector<std::unique_ptr<Expr>>* arguments) {
    if (!Advance() || !SkipNewlines()) return false;
    if (IsPunct(')')) return Close();
    while (true) {
      std::unique_ptr<Expr> argument = ParseExpr();
      if (!argument) return false;
      if (keep_values_) arguments->push_back(std::move(argument));
      if (!SkipNewlines()) return false;
      if (IsPunct(')')) return Close();
      if (!IsPunct(',')) return FailBool("expected ',' or ')' after an argument");
      if (!Advance() || !SkipNewlines()) return false;
    }
  }

  bool Close() {
    Closed();
    return Advance();
  }

  // "c.Append" of a member call, "Container.Append" when the object is no variable.
  static std::string Callee(const Expr& member) {
    // A target that is itself a call, a member or a literal is named "value", so f(1).Append( is
    // reported as "value.Append(".
    return (member.target->form == Expr::Form::Variable ? member.target->name : std::string("value")) + "." +
           member.name;
  }

  // '[' rows ']': elements apart by spaces or ',', rows by ';' or new lines.
  std::unique_ptr<Expr> ParseMatrix() {
    auto matrix = std::make_unique<Expr>();
    matrix->form = Expr::Form::Matrix;
    matrix->line = token_.line;
    Open open;
    Opened(&open, "[");
    if (!Advance()) return nullptr;
    size_t row = 0;  // the elements of the row being read
    std::vector<double>& numbers = matrix->numbers;
    std::vector<double>& imaginary = matrix->imaginary;
    while (true) {
      if (token_.kind == Token::Kind::End) {
        Fail("matrix not closed: add a ']'");
        return nullptr;
      }
      if (IsPunct(']') || IsPunct(';') || token_.kind == Token::Kind::Newline) {
        if (row) matrix->row_lengths.push_back(row);
        row = 0;
        const bool closing = IsPunct(']');
        if (closing) Closed();
        if (!Advance()) return nullptr;
        if (closing) return matrix;
        continue;
      }
      if (IsPunct(',')) {
        if (!row) {
          Fail("a ',' in a matrix must follow an element");
          return nullptr;
        }
        if (!Advance()) return nullptr;
        continue;
      }
      ++row;
      if (token_.kind == Token::Kind::Number) {  // a number as written: no Expr of its own
        const Token number = token_;
        if (keep_values_) {
          if (number.complex && imaginary.empty()) imaginary.resize(numbers.size());
          MakeRoom(&numbers, &imaginary, source_.size() - token_.end);
          numbers.push_back(number.re);
          if (number.complex || !imaginary.empty()) imaginary.push_back(number.im);
        }
        const size_t plain = lexer_.PlainNumbers(&numbers, &imaginary, keep_values_);
        row += plain;
        if (!Advance()) return nullptr;
        if (plain || !IsPunct('.')) continue;
        if (keep_values_) {
          numbers.pop_back();
          if (!imaginary.empty()) imaginary.pop_back();
        }
        // A member of a number: an error when it runs, as it always was.
        auto literal = std::make_unique<Expr>();
        literal->line = number.line;
        if (keep_values_) {
          Token held = number;
          literal->literal = TokenValue(held);
        }
        if (!Deeper(1)) return nullptr;
        std::unique_ptr<Expr> element = ParsePostfix(std::move(literal));
        --depth_;
        if (!element) return nullptr;
        Other(matrix.get(), std::move(element));
        continue;
      }
      std::unique_ptr<Expr> element = ParseExpr();
      if (!element) return nullptr;
      Other(matrix.get(), std::move(element));
    }
  }

  // An element of a matrix that is not a number as written, at the next place.
  void Other(Expr* matrix, std::unique_ptr<Expr> element) {
    if (!keep_values_) return;
    matrix->others.emplace_back(matrix->numbers.size(), std::move(element));
    matrix->numbers.push_back(0);
    if (!matrix->imaginary.empty()) matrix->imaginary.push_back(0);
  }

  std::string_view source_;
  Lexer lexer_;
  SyntaxError* error_;
  Token token_;
  size_t previous_end_ = 0;  // of the token before token_
  size_t echoed_to_ = 0;     // the lines before it are in a statement's echo
  bool failed_ = false;
  int depth_ = 0;  // of the expression being parsed: its brackets and member calls
  bool keep_values_ = true;  // false: the source is only checked
  const Open* open_ = nullptr;  // the innermost
};

}  // namespace

std::optional<Script> ParseScript(std::string_view source, int first_line, SyntaxError* error) {
  Script script;
  const auto take = [&script](Statement& statement) { script.statements.push_back(std::move(statement)); };
  if (!ParseStatements(source, first_line, error, take, &script.echo_after)) return std::nullopt;
  return script;
}

bool ParseStatements(std::string_view source, int first_line, SyntaxError* error,
                     const std::function<void(Statement&)>& take, std::string* echo_after) {
  return Parser(source, first_line, error).Parse(take, echo_after);
}

// Line breaks become the separator that means the same at that place. "a = [1 2", "3 4]" and "b =
// 1" on three lines give "a = [1 2; 3 4], b = 1": a ';' inside the matrix, a ',' between the
// statements.
std::string OneLineForm(std::string_view source) {
  while (!source.empty() && (source.back() == '\n' || source.back() == '\r' || source.back() == ' ' ||
                             source.back() == '\t'))
    source.remove_suffix(1);
  std::string out;
  std::vector<char> open;  // the brackets not closed yet, innermost last
  bool in_string = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (in_string) {
      // Both characters are copied together, so an escaped quote does not end the string and the
      // second of two backslashes does not start another escape.
      if (c == '\\' && i + 1 < source.size() && source[i + 1] != '\n') {  // an escape, as written
        out += c;
        out += source[++i];
      } else if (c == '\r' && i + 1 < source.size() && source[i + 1] == '\n') {
        // CR LF is a \n, as the LF alone
      } else if (c == '\n') {
        // The lexer reads this escape back as the line break it replaces, so the string's value is
        // unchanged.
        out += "\\n";
      } else {
        in_string = c != '"';
        out += c;
      }
      continue;
    }
    if (c == '#') {  // a comment runs to the line's end; only the last line keeps its own
      const size_t end = source.find('\n', i);
      if (end == std::string_view::npos) {
        out.append(source.substr(i));
        break;
      }
      // The loop's ++i then lands on the '\n', which is handled below like any other line end,
      // including the removal of the blanks before the comment.
      i = end - 1;
      continue;
    }
    if (c == '\n' || c == '\r') {
      // A CR on its own is dropped, as the lexer treats it as a blank; with an LF after it the
      // pair counts as one line end.
      if (c == '\r' && (i + 1 >= source.size() || source[i + 1] != '\n')) continue;
      if (c == '\r') ++i;
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      while (i + 1 < source.size() && (source[i + 1] == ' ' || source[i + 1] == '\t')) ++i;
      const char next = i + 1 < source.size() ? source[i + 1] : '\0';
      const char before = out.empty() ? '\0' : out.back();
      // A blank line between statements adds one more ',', which Parse skips as an empty
      // statement. Inside brackets the innermost one decides: a new line in the call of [f(1, 2)]
      // becomes a space, not a ';' that would break the call.
      if (open.empty()) out += ", ";  // (a statement goes on over lines only inside brackets)
      else if (before == '(' || before == '[' || next == ')' || next == ']' || next == '\n') continue;
      else out += open.back() == '[' ? "; " : " ";
      continue;
    }
    // Brackets inside a string never reach the two lines below, so they do not disturb the
    // nesting.
    if (c == '"') in_string = true;
    if (c == '(' || c == '[') open.push_back(c);
    if ((c == ')' || c == ']') && !open.empty()) open.pop_back();
    out += c;
  }
  return out;
}

bool ScriptReader::Fill() {
  constexpr size_t kFirstPiece = size_t{4} << 10, kPiece = size_t{1} << 20;
  if (ended_) return false;
  // A bigger piece only after a read that filled the last one: the read
  // that finds the end of a short script takes no buffer of its own.
  if (room_ < kPiece && size_ == room_) {
    room_ = room_ ? 2 * room_ : kFirstPiece;
    buffer_.reset(new char[room_]);
  }
  size_ = read_(buffer_.get(), room_);
  at_ = 0;
  if (!started_) {
    started_ = true;
    if (std::string_view(buffer_.get(), size_).substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;  // a UTF-8 byte-order mark
  }
  ended_ = size_ == 0;
  return !ended_;
}

bool ScriptReader::Next(std::string* text, int* first_line) {
  text->clear();
  cut_ = Cut::None;
  *first_line = line_;
  // What the lexer would be in at each byte, enough to see where a line
  // closes every bracket and string opened since the group began.
  int depth = 0;
  bool in_string = false, escape = false, comment = false;
  size_t run = 0, string_bytes = 0;  // of the name or number, and the string, being read
  bool end = false;
  while (!end) {
    if (at_ == size_ && !Fill()) break;
    const char* bytes = buffer_.get();
    size_t i = at_;
    for (; i < size_ && !end; ++i) {
      const char c = bytes[i];
      if (c == '\n') ++line_;
      if (in_string) {
        if (++string_bytes > kMaxStringLength) {
          cut_ = Cut::Token;
          end = true;
        } else if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (comment && c != '\n') continue;
      comment = false;
      if (IsNameChar(c)) {
        if (++run > kMaxTokenLength) {
          cut_ = Cut::Token;
          end = true;
        }
        continue;
      }
      run = 0;
      switch (c) {
        case '"':
          in_string = true;
          string_bytes = 0;
          break;
        case '#': comment = true; break;
        case '(':
        case '[': ++depth; break;
        case ')':
        case ']':
          if (depth > 0) --depth;
          break;
        case '\n': end = depth == 0; break;
        default: break;
      }
    }
    // A long group: room at once for the rest of the file, up to the limit.
    if (text->size() >= (size_t{1} << 20) && text->capacity() - text->size() < i - at_ && size_hint_ > consumed_)
      text->reserve(text->size() + std::min<uint64_t>(size_hint_ - consumed_, kMaxStatementLength + (size_t{2} << 20)));
    text->append(bytes + at_, i - at_);
    consumed_ += i - at_;
    at_ = i;
    if (!end && text->size() > kMaxStatementLength) {
      cut_ = Cut::Length;
      end = true;
    }
  }
  return !text->empty();
}

}  // namespace tnmap
