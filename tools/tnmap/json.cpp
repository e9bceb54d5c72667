#include "tools/tnmap/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "tools/tnmap/text.h"

namespace tnmap {
namespace {

constexpr int kMaxDepth = 64;

class JsonParser {
 public:
  JsonParser(std::string_view text, JsonError* error) : text_(text), error_(error) {}

  std::optional<Json> ParseDocument() {
    Json json;
    if (!ParseValue(&json, 0)) return std::nullopt;
    SkipSpace();
    if (pos_ != text_.size()) return Fail("unexpected text after the JSON value");
    return json;
  }

 private:
  std::nullopt_t Fail(const std::string& message) {
    error_->line = line_;
    error_->column = static_cast<int>(DisplayWidth(text_.substr(line_start_, pos_ - line_start_))) + 1;
    error_->message = message;
    return std::nullopt;
  }
  bool FailBool(const std::string& message) {
    Fail(message);
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // Steps over a closing bracket.
  bool Take() {
    ++pos_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ParseValue(Json* json, int depth) {
    SkipSpace();
    json->line = line_;
    json->column = static_cast<int>(DisplayWidth(text_.substr(line_start_, pos_ - line_start_))) + 1;
    if (depth > kMaxDepth) return FailBool("nested too deeply");
    if (pos_ >= text_.size()) return FailBool("the text ends where a value was expected");
    const char c = text_[pos_];
    if (c == '{') return ParseObject(json, depth);
    if (c == '[') return ParseArray(json, depth);
    if (c == '"') {
      json->type = Json::Type::String;
      return ParseString(&json->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(json);
    if (Literal("true") || Literal("false")) {
      json->type = Json::Type::Bool;
      json->boolean = text_.substr(pos_ - 4, 4) == "true";
      return true;
    }
    if (Literal("null")) {
      json->type = Json::Type::Null;
      return true;
    }
    return FailBool("expected a JSON value");
  }

  bool ParseObject(Json* json, int depth) {
    json->type = Json::Type::Object;
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') return Take();
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return FailBool("expected a key in double quotes");
      TnString key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return FailBool("expected ':' after the key");
      ++pos_;
      Json member;
      if (!ParseValue(&member, depth + 1)) return false;
      json->members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') return Take();
      return FailBool("expected ',' or '}' in the object");
    }
  }

  bool ParseArray(Json* json, int depth) {
    json->type = Json::Type::Array;
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') return Take();
    while (true) {
      Json item;
      if (!ParseValue(&item, depth + 1)) return false;
      json->items.push_back(std::move(item));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') return Take();
      return FailBool("expected ',' or ']' in the array");
    }
  }

  bool ParseNumber(Json* json) {
    const size_t start = pos_;
    const auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return FailBool("malformed number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return FailBool("malformed number: digits must follow '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return FailBool("malformed number: digits must follow the exponent");
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    const auto result = std::from_chars(number.data(), number.data() + number.size(), json->number);
    if (result.ec != std::errc()) {
      pos_ = start;
      return FailBool("the number " + std::string(number) + " is beyond the range of a double");
    }
    json->type = Json::Type::Number;
    return true;
  }

  bool Hex4(unsigned* unit) {
    const std::string_view hex = text_.substr(pos_, 4);
    const auto result = std::from_chars(hex.data(), hex.data() + hex.size(), *unit, 16);
    if (hex.size() != 4 || result.ptr != hex.data() + 4) return FailBool("\\u takes four hex digits");
    pos_ += 4;
    return true;
  }

  bool ParseString(TnString* out) {
    ++pos_;  // the opening quote
    size_t run = pos_;
    const auto flush = [&]() -> bool {
      size_t bad = 0;
      const std::optional<TnString> part = Utf16FromUtf8(text_.substr(run, pos_ - run), &bad);
      if (!part) {
        pos_ = run + bad;
        return FailBool("the string holds bytes that are not UTF-8");
      }
      *out += *part;
      return true;
    };
    while (true) {
      if (pos_ >= text_.size()) return FailBool("string not closed");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20) return FailBool("a control character in a string must be escaped");
      if (c == '"') {
        if (!flush()) return false;
        ++pos_;
        return true;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (!flush()) return false;
      ++pos_;
      const char escape = pos_ < text_.size() ? text_[pos_] : '\0';
      ++pos_;
      switch (escape) {
        case '"': *out += u'"'; break;
        case '\\': *out += u'\\'; break;
        case '/': *out += u'/'; break;
        case 'b': *out += u'\b'; break;
        case 'f': *out += u'\f'; break;
        case 'n': *out += u'\n'; break;
        case 'r': *out += u'\r'; break;
        case 't': *out += u'\t'; break;
        case 'u': {
          unsigned unit = 0;
          if (!Hex4(&unit)) return false;
          *out += static_cast<tn_char>(unit);
          break;
        }
        default: --pos_; return FailBool("unknown escape in a string");
      }
      run = pos_;
    }
  }

  std::string_view text_;
  JsonError* error_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
};

std::string JsonReal(double x) {
  if (std::isnan(x)) return "\"NaN\"";
  if (std::isinf(x)) return x < 0 ? "\"-Infinity\"" : "\"Infinity\"";
  return RealText(x);  // shortest text that reads back to the same double
}

std::nullopt_t Fail(const Json& at, const std::string& message, JsonError* error) {
  error->line = at.line;
  error->column = at.column;
  error->message = message;
  return std::nullopt;
}

std::optional<double> RealFromJson(const Json& json, JsonError* error) {
  if (json.type == Json::Type::Number) return json.number;
  if (json.type == Json::Type::String) {
    if (json.text == TN_TEXT("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (json.text == TN_TEXT("Infinity")) return std::numeric_limits<double>::infinity();
    if (json.text == TN_TEXT("-Infinity")) return -std::numeric_limits<double>::infinity();
  }
  return Fail(json, "expected a number, \"NaN\", \"Infinity\" or \"-Infinity\"", error);
}

// rows or cols: a whole number from 0 to 2^31 - 1.
std::optional<int32_t> ShapeFromJson(const Json& json, JsonError* error) {
  if (json.type != Json::Type::Number || json.number < 0 || json.number > std::numeric_limits<int32_t>::max() ||
      json.number != std::floor(json.number))
    return Fail(json, "rows and cols must be whole numbers from 0 to 2147483647", error);
  return static_cast<int32_t>(json.number);
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text, JsonError* error) { return JsonParser(text, error).ParseDocument(); }

std::string ElementJson(const Value& value, size_t i) {
  switch (value.kind) {
    case Kind::Real: return JsonReal(value.reals[i]);
    case Kind::Complex: return "[" + JsonReal(value.complexes[i].real()) + "," + JsonReal(value.complexes[i].imag()) + "]";
    case Kind::String: return value.strings[i] ? QuotedText(*value.strings[i]) : "null";
  }
  return "null";
}

std::string ValueJson(const Value& value) {
  std::string out = std::string("{\"type\":\"") + KindName(value.kind) + "\",\"rows\":" + std::to_string(value.rows) +
                    ",\"cols\":" + std::to_string(value.cols) + ",\"elements\":[";
  for (size_t i = 0; i < value.Count(); ++i) {
    if (i) out += ",";
    out += ElementJson(value, i);
  }
  return out + "]}";
}

std::optional<Value> ValueFromJson(const Json& json, JsonError* error) {
  if (json.type != Json::Type::Object)
    return Fail(json, "expected a value like {\"type\":\"real\",\"rows\":1,\"cols\":1,\"elements\":[2.5]}", error);
  const Json* type = nullptr;
  const Json* rows = nullptr;
  const Json* cols = nullptr;
  const Json* elements = nullptr;
  for (const auto& [key, member] : json.members) {
    if (key == TN_TEXT("type")) type = &member;
    else if (key == TN_TEXT("rows")) rows = &member;
    else if (key == TN_TEXT("cols")) cols = &member;
    else if (key == TN_TEXT("elements")) elements = &member;
    else return Fail(member, "unknown field " + QuotedText(key) + "; a value has type, rows, cols and elements", error);
  }
  if (!type || !rows || !cols || !elements) return Fail(json, "a value needs type, rows, cols and elements", error);
  Value value;
  if (type->type == Json::Type::String && type->text == TN_TEXT("real")) value.kind = Kind::Real;
  else if (type->type == Json::Type::String && type->text == TN_TEXT("string")) value.kind = Kind::String;
  else if (type->type == Json::Type::String && type->text == TN_TEXT("complex")) value.kind = Kind::Complex;
  else return Fail(*type, "type must be \"real\", \"string\" or \"complex\"", error);
  const std::optional<int32_t> row_count = ShapeFromJson(*rows, error);
  if (!row_count) return std::nullopt;
  const std::optional<int32_t> col_count = ShapeFromJson(*cols, error);
  if (!col_count) return std::nullopt;
  value.rows = *row_count;
  value.cols = *col_count;
  const uint64_t count = uint64_t(value.rows) * uint64_t(value.cols);
  if (count > uint64_t(std::numeric_limits<int32_t>::max()))
    return Fail(json, "rows x cols must not exceed 2147483647 elements", error);
  if (elements->type != Json::Type::Array || elements->items.size() != count)
    return Fail(*elements, "elements must be an array of rows x cols = " + std::to_string(count) + " elements", error);
  for (const Json& element : elements->items) {
    switch (value.kind) {
      case Kind::Real: {
        const std::optional<double> x = RealFromJson(element, error);
        if (!x) return std::nullopt;
        value.reals.push_back(*x);
        break;
      }
      case Kind::Complex: {
        if (element.type != Json::Type::Array || element.items.size() != 2)
          return Fail(element, "a complex element is [re, im]", error);
        const std::optional<double> re = RealFromJson(element.items[0], error);
        if (!re) return std::nullopt;
        const std::optional<double> im = RealFromJson(element.items[1], error);
        if (!im) return std::nullopt;
        value.complexes.emplace_back(*re, *im);
        break;
      }
      case Kind::String:
        if (element.type == Json::Type::Null) value.strings.emplace_back(std::nullopt);
        else if (element.type == Json::Type::String) value.strings.emplace_back(element.text);
        else return Fail(element, "a string element is a string or null", error);
        break;
    }
  }
  return value;
}

}  // namespace tnmap
