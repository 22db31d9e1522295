#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "http/socket_stream.hpp"
#include "platform/platform.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {


using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr size_t kDrainLimit = 64u << 20;

class ConnBody : public BodySource {
 public:
  ConnBody(SocketStream& s, beast::flat_buffer& buf, Parser& p, bool expectContinue)
      : s_(s), buf_(buf), p_(p), expect_(expectContinue) {
    if (auto len = p_.content_length()) {
      declared_ = *len;
      // A body of known length is read straight from the socket into the caller's buffer:
      // no copy through the parser, and reads as large as the caller asks for.
      direct_ = !p_.chunked();
      remaining_ = *len;
    }
  }

  std::optional<uint64_t> contentLength() const override { return declared_; }

  bool done() const override { return direct_ ? remaining_ == 0 : p_.is_done(); }
  bool continueSent() const { return continueSent_; }

  int64_t read(char* out, size_t n, std::string& err) override {
    if (done()) return 0;
    if (failed_) {
      err = failText_;
      return -1;
    }
    if (expect_ && !continueSent_) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(s_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      continueSent_ = true;
      if (ec) return fail(ec, err);
    }
    if (direct_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      size_t got = 0;
      if (buf_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(out, want), buf_.data());
        buf_.consume(got);
      } else {
        beast::error_code ec;
        got = s_.read_some(asio::buffer(out, want), ec);
        if (ec == asio::error::eof || (!ec && got == 0)) ec = bhttp::error::partial_message;
        if (ec) return fail(ec, err);
      }
      remaining_ -= got;
      return static_cast<int64_t>(got);
    }
    auto& body = p_.get().body();
    body.data = out;
    body.size = n;
    beast::error_code ec;
    bhttp::read(s_, buf_, p_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(ec, err);
    return static_cast<int64_t>(n - body.size);
  }

  // Reads and drops what is left of the body, up to limit bytes; false when it could not.
  bool drain(size_t limit) {
    if (expect_ && !continueSent_) return false;
    if (auto len = p_.content_length(); len && *len > limit) return false;
    std::vector<char> scratch(65536);
    std::string err;
    size_t total = 0;
    while (!done()) {
      int64_t n = read(scratch.data(), scratch.size(), err);
      if (n < 0) return false;
      total += static_cast<size_t>(n);
      if (total > limit) return false;
    }
    return true;
  }

 private:
  int64_t fail(const beast::error_code& ec, std::string& err) {
    failed_ = true;
    failText_ = ec == bhttp::error::partial_message ? "unexpected EOF" : ec.message();
    err = failText_;
    return -1;
  }

  SocketStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expect_;
  std::optional<uint64_t> declared_;
  bool direct_ = false;
  uint64_t remaining_ = 0;
  bool continueSent_ = false;
  bool failed_ = false;
  std::string failText_;
};

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return false;
}

}  // namespace

struct Server::Impl {
  const Router& router;
  core::Log& log;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int idleTimeoutMs = 30000;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  std::mutex connMu;
  std::condition_variable connCv;
  std::set<tcp::socket*> conns;

  Impl(const Router& r, core::Log& l) : router(r), log(l) {}

  void acceptLoop() {
    while (!stopping.load()) {
      if (!platform::waitReadable(acceptor.native_handle(), 200)) continue;
      beast::error_code ec;
      tcp::socket sock(ioc);
      acceptor.accept(sock, ec);
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (stopping.load()) break;
        log.logf("HTTP 服务异常：{}", ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::unique_lock lk(connMu);
      if (stopping.load()) break;
      auto* owned = new tcp::socket(std::move(sock));
      conns.insert(owned);
      lk.unlock();
      std::thread([this, owned] {
        serve(*owned);
        std::lock_guard g(connMu);
        conns.erase(owned);
        delete owned;
        connCv.notify_all();
      }).detach();
    }
  }

  void serve(tcp::socket& sock) {
    beast::error_code ec;
    sock.non_blocking(true, ec);
    sock.set_option(tcp::no_delay(true), ec);
    Request base;
    auto remote = sock.remote_endpoint(ec);
    if (!ec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      base.remoteIP = addr.to_string();
      base.remoteLoopback = isLoopback(addr);
    }
    auto local = sock.local_endpoint(ec);
    base.localPort = ec ? 0 : local.port();

    const int idle = idleTimeoutMs;
    SocketStream stream(sock, [idle] { return idle; });
    beast::flat_buffer buf;
    for (;;) {
      Parser parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // every handler bounds its own body
      bhttp::read_header(stream, buf, parser, ec);
      if (ec) break;
      auto& msg = parser.get();

      Request req = base;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::string_view target = req.target;
      if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        auto slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
      auto q = target.find('?');
      req.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.query = Query(target.substr(q + 1));
      for (const auto& f : msg)
        req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      bool expect = false;
      if (auto it = msg.find(bhttp::field::expect); it != msg.end())
        expect = beast::iequals(it->value(), "100-continue");
      ConnBody body(stream, buf, parser, expect);
      req.body = &body;

      Response res;
      try {
        router.handle(req, res);
      } catch (const std::exception& e) {
        log.logf("HTTP 处理异常：{} {}：{}", req.method, req.path, e.what());
        res = Response{};
        writeJSONErr(res, 500, "服务器内部错误");
      }

      bool keep = msg.keep_alive() && !res.close;
      // An unread body is read off (bounded) so that the client gets this answer and the
      // connection stays usable; a larger one ends the connection.
      if (!body.done()) keep = keep && body.drain(kDrainLimit);

      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), msg.version()};
      if (!res.contentType.empty()) out.set(bhttp::field::content_type, res.contentType);
      for (const auto& h : res.headers) out.set(h.name, h.value);
      out.body() = std::move(res.body);
      out.keep_alive(keep);
      out.prepare_payload();
      bhttp::write(stream, out, ec);
      if (ec || !keep) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

Server::Server(const Router& router, core::Log& log) : impl_(std::make_unique<Impl>(router, log)) {}

Server::~Server() { stop(); }

std::error_code Server::listen(const std::string& address, uint16_t port, std::string& errText) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  auto failed = [&](const char* op) {
    errText = "listen tcp " + address + ":" + std::to_string(port) + ": " + op + ": " + ec.message();
    beast::error_code ignore;
    a.close(ignore);
    return std::error_code(ec.value(), std::system_category());
  };
  a.open(ep.protocol(), ec);
  if (ec) return failed("socket");
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return failed("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  a.non_blocking(true, ec);
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::setIdleTimeoutMs(int ms) { impl_->idleTimeoutMs = ms; }

void Server::start() {
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

void Server::stop() {
  if (!impl_) return;
  impl_->stopping.store(true);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::unique_lock lk(impl_->connMu);
  for (auto* s : impl_->conns) s->shutdown(tcp::socket::shutdown_both, ec);
  impl_->connCv.wait(lk, [&] { return impl_->conns.empty(); });
}

}  // namespace http
