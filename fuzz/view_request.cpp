// View request: the input as the bytes a browser sends to tnmap view, one
// request or several in a row, each read by Beast's parser with the server's
// limits and answered by ViewAnswers as the server answers it, routing,
// Host and token checks, questions and their slicing and downsampling, with
// no socket. Behind it a small Container and a small Map of every kind of
// value (made once per process, in TMPDIR); each request is read once and
// answered for both, by answers made for the input (so the pages it opens
// are its own).
// An answer must be one the server can send: written out whole, its length
// its body's; it is never a failure of the server (500) over a file that
// does not change, and it lets in (2xx) only a request with the token and
// the Host.
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "files/tags.h"
#include "fuzz/fuzz_host.h"
#include "tools/tnmap/view.h"
#include "tools/tnmap/view_answers.h"
#include "tools/tnmap/view_values.h"

namespace http = boost::beast::http;

// The page's files, stand-ins of a few bytes: the answers only look them up.
namespace tnmap {
const PageFile kPageFiles[] = {{"index.html", "text/html; charset=utf-8", "<!doctype html>"},
                               {"view.js", "text/javascript", "'use strict';"},
                               {"view.css", "text/css", "body {}"},
                               {"d3.min.js", "text/javascript", "var d3;"}};
const size_t kPageFileCount = sizeof kPageFiles / sizeof kPageFiles[0];
}  // namespace tnmap

namespace {

// The token and port of the answers: fuzz/view_request.dict has them.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr uint16_t kPort = 8080;

// A value file's records, as the module writes them (version 3).
std::string Record(uint8_t tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  const auto put = [&out](uint64_t n, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  };
  if (body.size() < 0xFF) {
    put(body.size(), 1);
  } else if (body.size() < 0xFFFF) {
    out += '\xFF';
    put(body.size(), 2);
  } else {
    out += "\xFF\xFF\xFF";
    put(body.size(), 4);
  }
  return out + body;
}

std::string U32(uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::string Doubles(std::initializer_list<double> xs) {
  std::string out;
  for (double x : xs) out.append(reinterpret_cast<const char*>(&x), sizeof x);  // little-endian machines only
  return out;
}

std::string Real(uint32_t rows, uint32_t cols, std::initializer_list<double> xs) {
  return Record(TAG_REAL_MATRIX, U32(rows) + U32(cols) + Doubles(xs));
}

std::string Name(const std::string& key) { return Record(TAG_NAME, std::string(1, static_cast<char>(key.size())) + key); }

// The values behind the answers: a 3 x 4 grid with a NaN, a row of 40, a
// 2 x 2 of strings (one empty, one of odd length), a 2 x 2 complex with an
// infinity, and an empty real; the Map the same under keys.
std::string FileBytes(bool map) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::string row;
  for (int k = 0; k < 40; ++k) row += Doubles({k * 0.5});
  const std::string values[] = {
      Real(3, 4, {0, 10, 20, 1, 11, nan, 2, 12, 22, 3, 13, 23}),
      Record(TAG_REAL_MATRIX, U32(1) + U32(40) + row),
      Record(TAG_STRING_MATRIX, U32(2) + U32(2) + U32(6) + std::string("o\0n\0e\0", 6) + U32(0) + U32(3) + std::string("a\0b", 3) +
                                    U32(2) + std::string("\xFC\0", 2)),
      Record(TAG_COMPLEX_MATRIX, U32(2) + U32(2) + Doubles({3, 4, 0, -1, inf, 0, -0.0, nan})),
      Real(0, 3, {}),
  };
  const char* keys[] = {"grid", "row", "words", "waves", "empty"};
  std::string out = std::string("\xFF\x31\x23\x02\x03\x00", 6);
  for (size_t i = 0; i < 5; ++i) out += (map ? Name(keys[i]) : "") + values[i];
  return out + std::string("\x1A\x00", 2);
}

const tnmap::ViewValues& Values(bool map) {
  static const auto made = [](bool as_map) {
    const std::string path = fuzz::TempPath(as_map ? "view_map.tnv" : "view_container.tnv");
    const std::string bytes = FileBytes(as_map);
    fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto* values = new tnmap::ViewValues;  // for the process's life
    std::string problem;
    fuzz::Check(values->Index(path, &problem), "the value file cannot be indexed");
    fuzz::Check(values->count() == 5, "the value file does not hold its 5 values");
    return values;
  };
  static const tnmap::ViewValues* const container = made(false);
  static const tnmap::ViewValues* const map_values = made(true);
  return map ? *map_values : *container;
}

bool LetIn(const tnmap::ViewRequest& request) {
  static const std::string token_path = std::string("/") + kToken + "/";
  const std::string_view host(request[http::field::host].data(), request[http::field::host].size());
  const std::string_view target(request.target().data(), request.target().size());
  return (host == "127.0.0.1:8080" || host == "localhost:8080") && target.rfind(token_path, 0) == 0;
}

// The bytes of response as the server sends them: Beast's serializer, driven
// as http::async_write drives it, into one buffer kept for the process.
// Empty when the serializer fails.
const std::string& Written(const tnmap::ViewResponse& response) {
  static std::string written;
  written.clear();
  http::serializer<false, http::string_body> serializer(response);
  boost::beast::error_code error;
  while (!error && !serializer.is_done()) {
    serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) {
      const size_t before = written.size();
      for (const auto buffer : boost::beast::buffers_range_ref(buffers))
        written.append(static_cast<const char*>(buffer.data()), buffer.size());
      serializer.consume(written.size() - before);
    });
  }
  if (error) written.clear();
  return written;
}

void Check(const tnmap::ViewRequest& request, const tnmap::ViewResponse& response) {
  fuzz::Check(response.result() != http::status::internal_server_error, "a request the server failed at");
  fuzz::Check(response.result_int() >= 300 || LetIn(request), "an answer to a request without the token or the Host");
  const bool head = request.method() == http::verb::head;
  const std::string& body = response.body();
  fuzz::Check(!head || body.empty(), "an answer to HEAD with a body");
  fuzz::Check(head || response[http::field::content_length] == std::to_string(body.size()),
              "an answer whose length is not its body's");
  // Its head, the empty line that ends the head, then its body.
  const std::string& written = Written(response);
  const size_t head_end = written.size() - std::min(written.size(), body.size());
  fuzz::Check(head_end >= 4 && written.compare(head_end - 4, 4, "\r\n\r\n") == 0 &&
                  written.compare(head_end, std::string::npos, body) == 0,
              "an answer that is not written whole");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  Values(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Begin();
  {
    // A connection to the server of the Container and one to that of the
    // Map, sent the same requests: each request is read once and answered
    // by both, each answering until its answer ends its connection.
    tnmap::ViewAnswers container(Values(false), "small.tnv", kToken, kPort);
    tnmap::ViewAnswers map(Values(true), "small.tnv", kToken, kPort);
    tnmap::ViewAnswers* open[] = {&container, &map};
    boost::asio::const_buffer rest(data, size);
    // Requests in a row; one that is cut short or refused by the parser
    // ends the connections, as it ends a connection.
    while (rest.size() > 0 && (open[0] || open[1])) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(tnmap::kViewHeadLimit);
      parser.body_limit(tnmap::kViewBodyLimit);
      parser.eager(true);
      boost::beast::error_code error;
      while (!error && !parser.is_done() && rest.size() > 0) {
        const size_t used = parser.put(rest, error);
        if (used == 0 && !error) break;
        rest += used;
      }
      if (error || !parser.is_done()) break;
      const tnmap::ViewRequest& request = parser.get();
      for (tnmap::ViewAnswers*& answers : open) {
        if (!answers) continue;
        const tnmap::ViewResponse response = answers->Answer(request);
        Check(request, response);
        if (response.need_eof()) answers = nullptr;
      }
    }
  }
  fuzz::End();
  return 0;
}
