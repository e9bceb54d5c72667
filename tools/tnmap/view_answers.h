// tnmap view's answers: a request, read whole, checked (Host, token, method,
// path) and answered from ViewValues, with every header the server sends.
// No socket here: the server (view.cpp) reads the requests and writes the
// answers, and the fuzz target gives requests as bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <boost/beast/http.hpp>

#include "tools/tnmap/view_values.h"

namespace tnmap {

using ViewRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ViewResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What a request may hold: a head of 16 KiB, a body of 4 KiB (the page sends
// none); a longer one ends its connection.
constexpr size_t kViewHeadLimit = 16 << 10;
constexpr size_t kViewBodyLimit = 4 << 10;

class ViewAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  // The answers of a server at 127.0.0.1:port whose addresses begin with
  // /token/, for the file of values (shown by the name shown); values must
  // outlive this.
  ViewAnswers(const ViewValues& values, std::string shown, std::string token, uint16_t port)
      : values_(values), shown_(std::move(shown)), token_(std::move(token)), port_(port) {}

  // The answer to request, as it is sent: its status and body (none for
  // HEAD, whose length is that of the GET's), its length, whether the
  // connection is kept, and the headers that keep the page to itself. A
  // failure inside is answered 500 with its words.
  ViewResponse Answer(const ViewRequest& request);

  // Whether the server is done at now: pages not heard of for a while are
  // taken as gone, and once one has been seen and none is left, it is done
  // after a short grace (a page that is reloaded says so again within it).
  bool Done(Clock::time_point now);

 private:
  ViewResponse Checked(const ViewRequest& request);
  ViewResponse Api(std::string_view name, std::string_view query);
  ViewResponse Page(std::string_view name, const ViewRequest& request);

  const ViewValues& values_;
  const std::string shown_;
  const std::string token_;
  const uint16_t port_;
  std::map<std::string, Clock::time_point> pages_;
  bool seen_page_ = false;
  Clock::time_point last_gone_;
};

}  // namespace tnmap
