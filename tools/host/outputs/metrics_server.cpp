/*
 * Runs a small HTTP server on one io thread. Impl::accept() keeps one accept pending and gives
 * each connection a Session, which reads a request, has answer() build the reply, writes it and
 * reads again while the connection is kept alive. The handlers, and the render and page callbacks
 * they call, run on that thread: the session count needs no lock, and a slow callback holds up
 * every client. start() opens the socket before it launches the thread; stop() ends the loop and
 * joins.
 */
#include "metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set anew for each read and each write, so a kept-alive connection that sends no further request
// is also dropped after 10 s.
constexpr auto kClientTimeout = std::chrono::seconds(10);
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 8 * 1024;
constexpr int kMaxSessions = 32;
constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using Response = http::response<http::string_body>;

using Request = http::request<http::string_body>;

// The page's answer, or false when the path is not the page's.
bool page_answer(const Request& request, const MetricsServer::PageHandler& page, Response* res) {
  if (!page) return false;
  WebRequest in;
  in.method = std::string(request.method_string());
  in.target = std::string(request.target());
  const auto token = request.find("X-Write-Token");
  in.has_token = token != request.end();
  if (in.has_token) in.token = std::string(token->value());
  in.body = request.body();
  WebResponse out;
  // On false, res is still untouched and answer() goes on to its 404.
  if (!page(in, &out)) return false;
  res->result(static_cast<unsigned>(out.status));
  res->set(http::field::content_type, out.content_type);
  // set() replaces, so a Content-Type among the page's own headers wins over the one above.
  for (const auto& h : out.headers) res->set(h.first, h.second);
  res->body() = std::move(out.body);
  return true;
}

Response answer(const Request& request, const MetricsServer::Render& render,
                const MetricsServer::PageHandler& page) {
  std::string path(request.target());
  // "/metrics?x=1" is matched as "/metrics"; without a query, find gives npos and the whole target
  // stays. The page gets the target uncut.
  path = path.substr(0, path.find('?'));
  Response res;
  res.version(request.version());
  res.keep_alive(request.keep_alive());
  res.set(http::field::server, "qm412c-host");
  if (path != "/metrics" && page_answer(request, page, &res)) {
    // answered by the page
  } else if (path != "/metrics") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found: only /metrics is served\n";
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed: GET or HEAD\n";
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, kContentType);
    res.body() = render();
  }
  res.prepare_payload();
  // Only after prepare_payload() has taken the length from the full body, so HEAD tells the size
  // that GET would send.
  if (request.method() == http::verb::head) res.body().clear();  // the length stays
  return res;
}

// One connection. The handler of each pending operation holds a shared_ptr to it, so it lives as
// long as something is pending; when a handler returns without starting another operation, the
// destructor gives back its place in the count and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const MetricsServer::Render& render,
          const MetricsServer::PageHandler& page, int& sessions)
      : stream_(std::move(socket)), render_(render), page_(page), sessions_(sessions) {
    ++sessions_;
  }
  ~Session() { --sessions_; }

  void read() {
    // A Beast parser takes one message, so each request gets a new one, with the limits set again.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kClientTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) {
      // A request too large or not HTTP is answered once; a time-out just closes.
      if (ec != beast::error::timeout && ec != asio::error::operation_aborted) {
        Response bad(http::status::bad_request, 11);
        bad.keep_alive(false);
        bad.body() = "bad request\n";
        bad.prepare_payload();
        respond(std::move(bad));
      }
      return;
    }
    respond(answer(parser_->get(), render_, page_));
  }

  void respond(Response res) {
    // A member, because async_write refers to the message until its handler runs.
    response_ = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kClientTimeout);
    http::async_write(
        stream_, *response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) return;
    if (!response_->keep_alive()) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    buffer_.consume(buffer_.size());
    read();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  const MetricsServer::Render& render_;
  const MetricsServer::PageHandler& page_;
  int& sessions_;
};

}  // namespace

struct MetricsServer::Impl {
  Impl(Render r, PageHandler p) : render(std::move(r)), page(std::move(p)) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // Aborted means the acceptor was closed, which ends the chain; after another error it goes
        // on accepting.
        if (ec != asio::error::operation_aborted) accept();
        return;
      }
      // Past the limit a connection is closed at once: a flood of clients cannot pile up
      // sockets faster than their time-outs free them.
      if (sessions < kMaxSessions) {
        std::make_shared<Session>(std::move(socket), render, page, sessions)->read();
      }
      accept();
    });
  }

  // Sessions refer to the first three: they go last, after the io context and its handlers.
  Render render;
  PageHandler page;
  int sessions = 0;  // only touched on the io thread
  int port = 0;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

MetricsServer::MetricsServer(Render render, PageHandler page)
    : impl_(std::make_unique<Impl>(std::move(render), std::move(page))) {}

MetricsServer::~MetricsServer() {
  // Destroying a std::thread that is still joinable would end the program.
  stop();
}

bool MetricsServer::start(const std::string& address, int port, std::string* error) {
  beast::error_code ec;
  const std::string where = "metrics: " + address + ":" + std::to_string(port) + ": ";
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    *error = where + "not an IP address";
    return false;
  }
  // The port is cut to 16 bits: callers must keep to 0 to 65535.
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  Impl& s = *impl_;
  s.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = where + ec.message();
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return false;
  }
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when it has no work.
  s.accept();
  s.thread = std::thread([&s] { s.io.run(); });
  return true;
}

void MetricsServer::stop() {
  if (!impl_->thread.joinable()) return;
  // Lets the handler that is running finish, then run() returns; waiting sessions get no answer
  // and are destroyed with the io context.
  impl_->io.stop();
  impl_->thread.join();
}

int MetricsServer::port() const {
  return impl_->port;
}
