// tnmap view's answers (view_answers.h). The page asks two kinds of question,
// what the file holds (api/file, api/values) and a region of one value
// (api/cells for drawing, downsampled here; api/elements for exact
// elements), and tells the server it is open (api/alive, api/closed).
#include "tools/tnmap/view_answers.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "files/tags.h"
#include "tools/tnmap/view.h"

namespace tnmap {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = ViewAnswers::Clock;

// A page says it is open every few seconds (view.js); one not heard of for
// kPageLost is taken as gone (a browser slows the timers of hidden tabs to
// one a minute), and the server ends kLastPageGrace after its last page
// has gone (a page that is reloaded says so again within that time).
constexpr auto kPageLost = std::chrono::seconds(150);
constexpr auto kLastPageGrace = std::chrono::seconds(3);
constexpr size_t kPagesKept = 64;
// What one answer may hold: values listed, elements shown, cells drawn.
constexpr uint64_t kValuesAsked = 1000;
constexpr uint64_t kElementsAsked = 10000;
constexpr uint64_t kTextLimit = 10000;
constexpr uint32_t kCellsSide = 2048;
constexpr uint64_t kCellsAsked = uint64_t{1} << 20;

// The query of a request target ("a=1&b=x"), as names and values; nothing
// the page asks needs percent-decoding.
std::map<std::string, std::string, std::less<>> QueryOf(std::string_view query) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    const size_t equals = field.find('=');
    fields.emplace(std::string(field.substr(0, equals)),
                   equals == std::string_view::npos ? std::string() : std::string(field.substr(equals + 1)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return fields;
}

// A failure the page shows: a status and its words.
struct Refusal {
  http::status status;
  std::string words;
};

class Query {
 public:
  explicit Query(std::string_view query) : fields_(QueryOf(query)) {}
  // The whole number of name, from lowest to highest; fallback when absent.
  // Sets *refusal (and answers fallback) when it is not such a number.
  uint64_t Number(std::string_view name, uint64_t lowest, uint64_t highest, std::optional<uint64_t> fallback,
                  std::optional<Refusal>* refusal) const {
    const auto found = fields_.find(name);
    if (found == fields_.end()) {
      if (!fallback && !*refusal) *refusal = Refusal{http::status::bad_request, std::string(name) + " is missing"};
      return fallback.value_or(lowest);
    }
    uint64_t n = 0;
    const std::string& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || n < lowest || n > highest) {
      if (!*refusal)
        *refusal = Refusal{http::status::bad_request, std::string(name) + " takes a whole number from " +
                                                          std::to_string(lowest) + " to " + std::to_string(highest)};
      return fallback.value_or(lowest);
    }
    return n;
  }
  std::string Text(std::string_view name) const {
    const auto found = fields_.find(name);
    return found == fields_.end() ? std::string() : found->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

// Equal texts, compared in a time that does not tell how much of them agrees.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

bool IsLowerHex(std::string_view text, size_t most) {
  return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

ViewResponse Plain(http::status status, std::string words, unsigned version) {
  ViewResponse response(status, version);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(words) + "\n";
  return response;
}

ViewResponse Json(std::string json, unsigned version) {
  ViewResponse response(http::status::ok, version);
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(json);
  return response;
}

ComplexPart PartOf(const std::string& text, std::optional<Refusal>* refusal) {
  if (text.empty() || text == "abs") return ComplexPart::Magnitude;
  if (text == "re") return ComplexPart::Real;
  if (text == "im") return ComplexPart::Imaginary;
  *refusal = Refusal{http::status::bad_request, "part takes abs, re or im"};
  return ComplexPart::Magnitude;
}

}  // namespace

ViewResponse ViewAnswers::Answer(const ViewRequest& request) {
  ViewResponse response;
  try {
    response = Checked(request);
  } catch (const std::exception& failure) {
    response = Plain(http::status::internal_server_error, failure.what(), request.version());
  }
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'");
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

bool ViewAnswers::Done(Clock::time_point now) {
  for (auto page = pages_.begin(); page != pages_.end();) {
    if (now - page->second > kPageLost) {
      page = pages_.erase(page);
      last_gone_ = now;
    } else {
      ++page;
    }
  }
  return seen_page_ && pages_.empty() && now - last_gone_ >= kLastPageGrace;
}

ViewResponse ViewAnswers::Checked(const ViewRequest& request) {
  const unsigned version = request.version();
  // A name of another site that points at this machine reaches the server
  // with that name as its Host: only the loopback's own names are answered.
  const std::string port = std::to_string(port_);
  const std::string host(request[http::field::host]);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return Plain(http::status::forbidden, "tnmap view answers only to 127.0.0.1:" + port, version);
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view prefix = std::string_view(target).substr(0, std::min(target.size(), token_.size() + 2));
  if (prefix.size() != token_.size() + 2 || prefix.front() != '/' || prefix.back() != '/' ||
      !SameSecret(prefix.substr(1, token_.size()), token_))
    return Plain(http::status::forbidden, "no access: open the address that tnmap view printed", version);
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    ViewResponse response = Plain(http::status::method_not_allowed, "tnmap view only reads", version);
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  const std::string_view rest = target.substr(prefix.size());
  const size_t question = rest.find('?');
  const std::string_view name = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  if (name.rfind("api/", 0) == 0) return Api(name.substr(4), query);
  return Page(name.empty() ? "index.html" : name, request);
}

ViewResponse ViewAnswers::Page(std::string_view name, const ViewRequest& request) {
  for (size_t i = 0; i < kPageFileCount; ++i) {
    if (kPageFiles[i].name != name) continue;
    ViewResponse response(http::status::ok, request.version());
    response.set(http::field::content_type, beast::string_view(kPageFiles[i].type.data(), kPageFiles[i].type.size()));
    response.body() = std::string(kPageFiles[i].bytes);
    return response;
  }
  return Plain(http::status::not_found, "tnmap view has no " + std::string(name), request.version());
}

ViewResponse ViewAnswers::Api(std::string_view name, std::string_view query_text) {
  constexpr unsigned kVersion = 11;
  const Query query(query_text);
  std::optional<Refusal> refusal;
  const auto refused = [&] { return Plain(refusal->status, refusal->words, kVersion); };
  if (name == "file") return Json(values_.FileJson(shown_), kVersion);
  if (name == "alive" || name == "closed") {
    const std::string page = query.Text("page");
    if (!IsLowerHex(page, 32)) return Plain(http::status::bad_request, "page takes up to 32 hex digits", kVersion);
    if (name == "alive") {
      if (pages_.size() >= kPagesKept && !pages_.count(page))
        return Plain(http::status::service_unavailable, "too many pages are open", kVersion);
      pages_[page] = Clock::now();
      seen_page_ = true;
    } else if (pages_.erase(page)) {
      last_gone_ = Clock::now();
    }
    return Json("{}", kVersion);
  }
  if (name == "values") {
    const uint64_t from = query.Number("from", 1, UINT64_MAX, 1, &refusal);
    const uint64_t count = query.Number("count", 0, kValuesAsked, 100, &refusal);
    if (refusal) return refused();
    std::string json;
    std::string problem;
    if (!values_.ValuesJson(from, count, &json, &problem))
      return Plain(http::status::internal_server_error, problem, kVersion);
    return Json(std::move(json), kVersion);
  }
  if (name != "cells" && name != "elements") return Plain(http::status::not_found, "no such question", kVersion);
  // A region of one value: value (from 1); row, col (from 0), rows, cols
  // (default: to the value's end).
  const uint64_t index = query.Number("value", 1, std::max<uint64_t>(values_.count(), 1), std::nullopt, &refusal);
  if (refusal || values_.count() == 0) {
    if (!refusal) refusal = Refusal{http::status::not_found, "the file holds no value"};
    return refused();
  }
  const ViewEntry entry = values_.entry(index - 1);
  if (entry.rows == 0 || entry.cols == 0) return Plain(http::status::bad_request, "the value is empty", kVersion);
  Region region;
  region.row = static_cast<uint32_t>(query.Number("row", 0, entry.rows - 1, 0, &refusal));
  region.col = static_cast<uint32_t>(query.Number("col", 0, entry.cols - 1, 0, &refusal));
  region.rows = static_cast<uint32_t>(query.Number("rows", 1, entry.rows - region.row, entry.rows - region.row, &refusal));
  region.cols = static_cast<uint32_t>(query.Number("cols", 1, entry.cols - region.col, entry.cols - region.col, &refusal));
  if (refusal) return refused();
  std::string problem;
  if (name == "elements") {
    if (uint64_t{region.rows} * region.cols > kElementsAsked)
      return Plain(http::status::bad_request, "at most " + std::to_string(kElementsAsked) + " elements at a time",
                   kVersion);
    const uint64_t text = query.Number("text", 1, kTextLimit, 200, &refusal);
    if (refusal) return refused();
    std::string json;
    if (!values_.ElementsJson(index - 1, region, static_cast<size_t>(text), &json, &problem))
      return Plain(http::status::internal_server_error, problem, kVersion);
    return Json(std::move(json), kVersion);
  }
  if (entry.tag != TAG_REAL_MATRIX && entry.tag != TAG_COMPLEX_MATRIX)
    return Plain(http::status::bad_request, "only numbers are drawn", kVersion);
  // The cells: w x h at most, each side at most the region's.
  const uint64_t w = query.Number("w", 1, kCellsSide, 512, &refusal);
  const uint64_t h = query.Number("h", 1, kCellsSide, 512, &refusal);
  const std::string stat = query.Text("stat");
  if (!stat.empty() && stat != "mean" && stat != "minmax")
    refusal = Refusal{http::status::bad_request, "stat takes mean or minmax"};
  const ComplexPart part = PartOf(query.Text("part"), &refusal);
  if (refusal) return refused();
  if (w * h > kCellsAsked)
    return Plain(http::status::bad_request, "at most " + std::to_string(kCellsAsked) + " cells at a time", kVersion);
  const auto out_rows = static_cast<uint32_t>(std::min<uint64_t>(h, region.rows));
  const auto out_cols = static_cast<uint32_t>(std::min<uint64_t>(w, region.cols));
  std::vector<double> cells;
  if (!values_.Cells(index - 1, region, out_rows, out_cols, stat == "minmax" ? CellStat::MinMax : CellStat::Mean,
                     part, &cells, &problem))
    return Plain(http::status::internal_server_error, problem, kVersion);
  // Little-endian doubles, row by row (the page's Float64Array on every
  // machine it runs on).
  ViewResponse response(http::status::ok, kVersion);
  response.set(http::field::content_type, "application/octet-stream");
  response.set("X-Cells", std::to_string(out_rows) + "x" + std::to_string(out_cols));
  response.body().assign(reinterpret_cast<const char*>(cells.data()), cells.size() * sizeof(double));
  return response;
}

}  // namespace tnmap
