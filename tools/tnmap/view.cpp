// `tnmap view`: the server of the page. One thread runs every connection
// (Boost.Beast on Boost.Asio): a request is read, answered by ViewAnswers
// (view_answers.h: checked, then answered from ViewValues), and the next one
// on the same connection read.
#include "tools/tnmap/view.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tools/tnmap/commands.h"
#include "tools/tnmap/host.h"
#include "tools/tnmap/load_plan.h"
#include "tools/tnmap/output.h"
#include "tools/tnmap/view_answers.h"

namespace tnmap {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kTokenBytes = 16;  // 128 bits, as hex in the address
// Set anew by each Connection::Read, this limit spans both the reading of a request and the
// writing of its answer.
constexpr auto kIdleConnection = std::chrono::seconds(60);

// Holds the listening socket, the signals, the timer and the answers, all driven by the one
// io_context that Run works through on the calling thread, so handlers never overlap and need no
// locks. Listen must succeed before port, answers or Run is used. The ViewValues are held by
// reference and must outlive the server.
class Server {
 public:
  Server(const ViewValues& values, std::string shown, std::string token)
      : values_(values), shown_(std::move(shown)), token_(std::move(token)), acceptor_(io_),
        signals_(io_, SIGINT, SIGTERM), timer_(io_) {}

  // Listens on 127.0.0.1, on a port the system gives; false with *problem.
  bool Listen(std::string* problem) {
    beast::error_code error;
    // Port 0 asks the system for a free port; the number is known only after the bind, so it is
    // read back from the acceptor below.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol(), error);
    if (!error) acceptor_.bind(loopback, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      *problem = "cannot listen on 127.0.0.1: " + error.message();
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    // Built only now because the answers need the actual port.
    answers_.emplace(values_, shown_, token_, port_);
    return true;
  }
  uint16_t port() const { return port_; }

  // Answers until Ctrl-C, or until the last page has gone.
  void Run() {
    // Stopping makes run return without waiting for open connections; their pending handlers are
    // destroyed along with io_.
    signals_.async_wait([this](const beast::error_code&, int) { io_.stop(); });
    Accept();
    Watch();
    io_.run();
  }

  ViewAnswers& answers() { return *answers_; }

 private:
  // One accept is pending at a time, and its handler starts the next. This is no recursion, since
  // the handler runs from the event loop after this call has returned.
  void Accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (!error) Serve(std::move(socket));
      Accept();
    });
  }
  void Serve(tcp::socket socket);

  // Once a second: whether the server is done (its last page gone).
  void Watch() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](const beast::error_code& error) {
      // A cancelled wait ends the chain of checks.
      if (error) return;
      if (answers_->Done(ViewAnswers::Clock::now())) {
        io_.stop();
        return;
      }
      Watch();
    });
  }

  const ViewValues& values_;
  const std::string shown_;
  const std::string token_;
  // Declared before the acceptor, signals and timer, which are constructed from it and must be
  // destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  uint16_t port_ = 0;
  std::optional<ViewAnswers> answers_;  // once it listens
};

// One connection: requests read and answered in turn.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The plain pointer suffices because the handlers that use it run only inside Server::Run.
  Connection(tcp::socket socket, Server* server) : stream_(std::move(socket)), server_(server) {}

  void Read() {
    // A Beast parser serves a single message, so each request gets a new one, with its limits set
    // before reading. buffer_ is kept, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kViewHeadLimit);
    parser_->body_limit(kViewBodyLimit);
    stream_.expires_after(kIdleConnection);
    // The handler's self is what keeps the connection alive; once no handler holds it, the object
    // goes and its socket closes.
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->Answer(error); });
  }

 private:
  void Answer(beast::error_code error) {
    if (error) return;  // closed, idle too long, or no HTTP: the connection ends
    // The write refers to the response until it completes, so the response is shared with the
    // handler, which outlasts this function.
    const auto response = std::make_shared<ViewResponse>(server_->answers().Answer(parser_->get()));
    const bool close = response->need_eof();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, close](beast::error_code written, size_t) {
                        if (written || close) {
                          beast::error_code ignored;
                          // Ends the sending side, so the client sees the end of the answer; with
                          // no new Read, the connection is then released.
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->Read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server* server_;
};

// Defined after Connection, whose full type it needs. The connection must be owned by a shared_ptr
// before Read, which calls shared_from_this.
void Server::Serve(tcp::socket socket) { std::make_shared<Connection>(std::move(socket), this)->Read(); }

// Two digits a byte, high half first: 0x3f gives "3f", and a token of 16 bytes gives 32
// characters.
std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

// The file is indexed and the token drawn before anything listens, so those failures end the
// command with no address printed. values is declared outside the try block and so outlives the
// server that refers to it.
int ViewFile(const std::string& path, bool open_browser) {
  InputFile input;
  if (!OpenInput(path, &input)) return kExitFailed;
  ViewValues values;
  std::string problem;
  if (!values.Index(input.path(), &problem)) {
    PrintError(input.shown() + ": " + problem);
    return kExitFailed;
  }
  unsigned char secret[kTokenBytes];
  if (!SystemRandom(secret, sizeof secret)) {
    PrintError("the system's random source gives nothing: no token for the address");
    return kExitFailed;
  }
  try {
    Server server(values, input.shown(), Hex(secret, sizeof secret));
    if (!server.Listen(&problem)) {
      PrintError(problem);
      return kExitFailed;
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + Hex(secret, sizeof secret) + "/";
    WriteOut(address + "\n");
    WriteOut("tnmap view: " + input.shown() + " at that address, for you alone; Ctrl-C ends it, and so does closing its last page\n");
    // Finished before Run, which blocks until the server ends.
    FinishOut();
    // A browser that does not start is reported, but the server goes on. One that connects before
    // Run is held in the listening socket's queue until the first accept.
    if (open_browser && !OpenInBrowser(address, &problem)) PrintError(problem + "; open the address yourself");
    server.Run();
  } catch (const std::exception& failure) {
    PrintError(std::string("tnmap view: ") + failure.what());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace tnmap
