#include "http/server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/socket_stream.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr size_t kDrainLimit = 64u << 20;
constexpr size_t kHeaderLimit = 64 * 1024;
// Open files kept for everything but connections: stored files, the manifest, the log, pipes.
constexpr int64_t kFdReserve = 128;
constexpr auto kLinger = std::chrono::seconds(2);
// How long a worker waits for a connection's next request before handing it back.
constexpr int kStickMs = 50;
constexpr size_t kLingerBytes = 1 << 20;

enum Origin { kLan = 0, kLocal = 1 };

// Where a connection's blocking reads and writes must be done by: each wait for progress is
// also bounded by the idle time-out.
struct Deadline {
  Steady::time_point at;
  int idleMs = 30000;
  int waitMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Steady::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, idleMs));
  }
};

class ConnBody : public BodySource {
 public:
  ConnBody(SocketStream& s, beast::flat_buffer& buf, Parser& p, bool expectContinue, Deadline& deadline,
           int64_t minRate)
      : s_(s), buf_(buf), p_(p), expect_(expectContinue), deadline_(deadline), minRate_(minRate) {
    if (auto len = p_.content_length()) {
      declared_ = *len;
      // A body of known length is read straight from the socket into the caller's buffer:
      // no copy through the parser, and reads as large as the caller asks for.
      direct_ = !p_.chunked();
      remaining_ = *len;
    }
    start_ = Steady::now();
    deadline_.at = start_ + std::chrono::milliseconds(deadline_.idleMs);
  }

  std::optional<uint64_t> contentLength() const override { return declared_; }

  bool done() const override { return direct_ ? remaining_ == 0 : p_.is_done(); }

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
    int64_t got = 0;
    if (direct_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      size_t k = 0;
      if (buf_.size() > 0) {
        k = asio::buffer_copy(asio::buffer(out, want), buf_.data());
        buf_.consume(k);
      } else {
        beast::error_code ec;
        k = s_.read_some(asio::buffer(out, want), ec);
        if (ec == asio::error::eof || (!ec && k == 0)) ec = bhttp::error::partial_message;
        if (ec) return fail(ec, err);
      }
      remaining_ -= k;
      got = static_cast<int64_t>(k);
    } else {
      auto& body = p_.get().body();
      body.data = out;
      body.size = n;
      beast::error_code ec;
      bhttp::read(s_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail(ec, err);
      got = static_cast<int64_t>(n - body.size);
    }
    // A body may take the idle time plus what its length needs at the minimum rate: a client
    // trickling a byte now and then cannot hold a handler for hours.
    received_ += got;
    deadline_.at = start_ + std::chrono::milliseconds(deadline_.idleMs + received_ * 1000 / minRate_);
    return got;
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
  Deadline& deadline_;
  int64_t minRate_;
  Steady::time_point start_;
  int64_t received_ = 0;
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

// Runs jobs on threads of their own, each origin with its own cap; jobs beyond it wait in order.
// A thread that finds no work for the idle time ends; it is joined by the next post or by stop,
// so every thread this object starts has ended when stop returns.
class Workers {
 public:
  void setLimit(int origin, size_t n) {
    std::lock_guard lk(mu_);
    cls_[origin].limit = std::max<size_t>(n, 1);
  }

  void setIdle(core::IdleRelease idle) {
    std::lock_guard lk(mu_);
    idle_ = std::move(idle);
  }

  void post(int origin, std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mu_);
      ended.swap(ended_);
      Class& c = cls_[origin];
      c.queue.push_back(std::move(job));
      if (c.idle > 0) {
        cv_.notify_all();
      } else if (c.threads < c.limit) {
        c.threads += 1;
        auto it = running_.emplace(running_.end());
        *it = std::thread([this, origin, it] { run(origin, it); });
      }
    }
    for (auto& t : ended) t.join();
  }

  // Whether jobs of this origin wait for a thread.
  bool waiting(int origin) {
    std::lock_guard lk(mu_);
    return !cls_[origin].queue.empty();
  }

  // Waits until every thread has ended; queued jobs are run first.
  void stop() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return cls_[0].threads == 0 && cls_[1].threads == 0; });
    std::vector<std::thread> ended;
    ended.swap(ended_);
    lk.unlock();
    for (auto& t : ended) t.join();
  }

 private:
  struct Class {
    std::deque<std::function<void()>> queue;
    size_t threads = 0, idle = 0, limit = 1;
  };

  void run(int origin, std::list<std::thread>::iterator self) {
    std::unique_lock lk(mu_);
    Class& c = cls_[origin];
    for (;;) {
      c.idle += 1;
      cv_.wait_for(lk, idle_.after, [&] { return !c.queue.empty() || stopping_; });
      c.idle -= 1;
      if (c.queue.empty()) break;  // idle for long, or stopping
      auto job = std::move(c.queue.front());
      c.queue.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
    c.threads -= 1;
    ended_.push_back(std::move(*self));
    running_.erase(self);
    if (!stopping_) idle_.note();
    // The last touch of this object: stop() joins this thread once the lock is let go.
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Class cls_[2];
  core::IdleRelease idle_;
  bool stopping_ = false;
  std::list<std::thread> running_;  // a thread's own entry; moved to ended_ as it ends
  std::vector<std::thread> ended_;  // ended threads not joined yet
};

}  // namespace

struct Server::Impl {
  struct Conn {
    Impl* owner;
    tcp::socket sock;
    asio::steady_timer timer;
    beast::flat_buffer buf;
    std::optional<Parser> parser;
    Request base;
    int origin = kLan;
    bool counted = true;    // holds a place among the open connections (connMu)
    bool inWorker = false;  // a worker handles it (connMu)
    bool inIdle = false;    // waits for a request head (network thread only)
    uint64_t round = 0;     // which wait for a head the timer belongs to
    std::list<std::shared_ptr<Conn>>::iterator idleIt;
    Deadline deadline;

    Conn(Impl* o, tcp::socket s) : owner(o), sock(std::move(s)), timer(sock.get_executor()) {}
    ~Conn() { owner->forget(this); }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  const Router& router;
  core::Log& log;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::thread ioThread;
  Workers workers;
  ServerLimits limits;
  size_t cap = 0;  // connections at most, after the open-file limit
  int idleTimeoutMs = 30000;
  std::atomic<bool> stopping{false};
  bool started = false;

  std::mutex connMu;
  std::condition_variable connCv;
  std::unordered_set<Conn*> live;
  size_t open[2] = {0, 0};
  bool overloadLogged = false;
  bool acceptErrorLogged = false;
  std::list<ConnPtr> idle[2];  // network thread only; the longest idle first

  Impl(const Router& r, core::Log& l) : router(r), log(l) {}

  void forget(Conn* c) {
    std::lock_guard lk(connMu);
    live.erase(c);
    if (c->counted) open[c->origin] -= 1;
    connCv.notify_all();
  }

  // ---- network thread ------------------------------------------------------------------------

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (stopping) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of open files, most likely: the connection waits in the backlog meanwhile.
        if (!acceptErrorLogged) log.logf("HTTP 服务异常：{}", ec.message());
        acceptErrorLogged = true;
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      acceptErrorLogged = false;
      admit(std::move(s));
      accept();
    });
  }

  void admit(tcp::socket s) {
    beast::error_code ec;
    Request base;
    int origin = kLan;
    auto remote = s.remote_endpoint(ec);
    if (!ec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      base.remoteIP = addr.to_string();
      base.remoteLoopback = isLoopback(addr);
      origin = base.remoteLoopback ? kLocal : kLan;
    }
    auto local = s.local_endpoint(ec);
    base.localPort = ec ? 0 : local.port();

    if (!makeRoom(origin)) {
      refuse(s);
      return;
    }
    s.non_blocking(true, ec);  // the blocking phase waits through poll (async reads are unaffected)
    s.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(this, std::move(s));
    c->base = std::move(base);
    c->origin = origin;
    c->deadline.idleMs = idleTimeoutMs;
    {
      std::lock_guard lk(connMu);
      live.insert(c.get());
      open[origin] += 1;
    }
    readHead(c);
  }

  // Whether a connection of this origin fits, after pushing out the longest idle one if needed.
  bool makeRoom(int origin) {
    const size_t lanCap = cap > limits.localReserve ? cap - limits.localReserve : 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      {
        std::lock_guard lk(connMu);
        const size_t total = open[kLan] + open[kLocal];
        const bool full = total >= cap || (origin == kLan && open[kLan] >= lanCap);
        if (!full) {
          if (total < cap / 2) overloadLogged = false;
          return true;
        }
        if (!overloadLogged)
          log.logf("HTTP 连接数已达上限（{}）：最久空闲的连接让位于新连接", origin == kLan ? lanCap : cap);
        overloadLogged = true;
      }
      // The LAN's idle connections go first; this PC's own only make room for this PC.
      if (!evictIdle(kLan) && !(origin == kLocal && evictIdle(kLocal))) return false;
    }
    return false;
  }

  bool evictIdle(int origin) {
    if (idle[origin].empty()) return false;
    ConnPtr c = idle[origin].front();
    idle[origin].pop_front();
    c->inIdle = false;
    {
      std::lock_guard lk(connMu);
      if (c->counted) open[c->origin] -= 1;
      c->counted = false;
    }
    beast::error_code ec;
    c->timer.cancel();
    c->sock.close(ec);  // its pending read ends with an error and lets go of it
    return true;
  }

  static void refuse(tcp::socket& s) {
    static const std::string k503 = [] {
      Response w;
      writeJSONErr(w, 503, "服务器忙，请稍后再试");
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + w.contentType +
             "\r\nContent-Length: " + std::to_string(w.body.size()) + "\r\nConnection: close\r\n\r\n" +
             w.body;
    }();
    beast::error_code ec;
    s.non_blocking(true, ec);
    s.write_some(asio::buffer(k503), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

  void readHead(const ConnPtr& c) {
    if (stopping) return close(c);
    c->parser.emplace();
    c->parser->header_limit(kHeaderLimit);
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // every handler bounds its own body
    c->idleIt = idle[c->origin].insert(idle[c->origin].end(), c);
    c->inIdle = true;
    const uint64_t round = ++c->round;
    // The whole head within the idle time, however slowly it trickles in.
    c->timer.expires_after(std::chrono::milliseconds(idleTimeoutMs));
    c->timer.async_wait([this, c, round](beast::error_code ec) {
      if (ec || c->round != round || !c->inIdle) return;
      leaveIdle(c);
      close(c);
    });
    bhttp::async_read_header(c->sock, c->buf, *c->parser,
                             [this, c](beast::error_code ec, size_t) { onHead(c, ec); });
  }

  void leaveIdle(const ConnPtr& c) {
    if (!c->inIdle) return;
    idle[c->origin].erase(c->idleIt);
    c->inIdle = false;
  }

  void onHead(const ConnPtr& c, beast::error_code ec) {
    c->timer.cancel();
    leaveIdle(c);
    if (ec == bhttp::error::header_limit && !stopping)
      return answerAndLinger(c, 431, "Request Header Fields Too Large");
    if (ec || stopping) return close(c);
    {
      std::lock_guard lk(connMu);
      c->inWorker = true;
    }
    workers.post(c->origin, [this, c] { serve(c); });
  }

  // A short answer, then the rest the client sends is read off for a moment before closing, so
  // that the answer is not lost to a reset.
  void answerAndLinger(const ConnPtr& c, int status, const char* reason) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    beast::error_code ec;
    c->sock.write_some(asio::buffer(text), ec);
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    auto scratch = std::make_shared<std::vector<char>>(65536);
    auto left = std::make_shared<size_t>(kLingerBytes);
    c->timer.expires_after(kLinger);
    c->timer.async_wait([this, c](beast::error_code e) {
      if (!e) close(c);
    });
    lingerRead(c, scratch, left);
  }

  void lingerRead(const ConnPtr& c, std::shared_ptr<std::vector<char>> scratch,
                  std::shared_ptr<size_t> left) {
    c->sock.async_read_some(asio::buffer(*scratch), [this, c, scratch, left](beast::error_code ec, size_t n) {
      if (ec || n >= *left || stopping) {
        c->timer.cancel();
        return close(c);
      }
      *left -= n;
      lingerRead(c, scratch, left);
    });
  }

  void close(const ConnPtr& c) {
    beast::error_code ec;
    c->timer.cancel();
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
  }

  // ---- worker threads ------------------------------------------------------------------------

  void serve(const ConnPtr& c) {
    bool keep = handleOne(*c);
    // A client that goes on at once (the next chunk of an upload) stays on this thread, with
    // its digest pipe and state warm; one that pauses goes back to the network thread, where
    // waiting costs no thread. Nobody else waits for a thread meanwhile.
    while (keep && !stopping && !workers.waiting(c->origin) &&
           (c->buf.size() > 0 || platform::waitReadable(c->sock.native_handle(), kStickMs))) {
      beast::error_code ec;
      if (!readHeadHere(*c, ec)) {
        if (ec == bhttp::error::header_limit) {
          asio::post(ioc, [this, c] { answerAndLinger(c, 431, "Request Header Fields Too Large"); });
          markOutOfWorker(*c);
          return;
        }
        keep = false;
        break;
      }
      keep = handleOne(*c);
    }
    markOutOfWorker(*c);
    if (keep && !stopping) {
      asio::post(ioc, [this, c] { readHead(c); });
      return;
    }
    // Closed here, outside the network thread: nothing else uses the socket now.
    close(c);
  }

  void markOutOfWorker(Conn& c) {
    std::lock_guard lk(connMu);
    c.inWorker = false;
  }

  // Reads the next request head on this thread, within the idle time as on the network thread.
  bool readHeadHere(Conn& c, beast::error_code& ec) {
    c.parser.emplace();
    c.parser->header_limit(kHeaderLimit);
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    c.deadline.at = Steady::now() + std::chrono::milliseconds(idleTimeoutMs);
    SocketStream stream(c.sock, [&c] { return c.deadline.waitMs(); });
    bhttp::read_header(stream, c.buf, *c.parser, ec);
    return !ec;
  }

  // Handles the request whose head was read; true when the connection may carry another.
  bool handleOne(Conn& c) {
    auto& msg = c.parser->get();
    Request req = c.base;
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
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    bool expect = false;
    if (auto it = msg.find(bhttp::field::expect); it != msg.end())
      expect = beast::iequals(it->value(), "100-continue");

    SocketStream stream(c.sock, [&c] { return c.deadline.waitMs(); });
    ConnBody body(stream, c.buf, *c.parser, expect, c.deadline, limits.minBodyRate);
    req.body = &body;
    tcp::socket& sock = c.sock;
    req.gone = [&sock] { return platform::peerGone(sock.native_handle()); };

    Response res;
    try {
      router.handle(req, res);
    } catch (const std::exception& e) {
      log.logf("HTTP 处理异常：{} {}：{}", req.method, req.path, e.what());
      res = Response{};
      writeJSONErr(res, 500, "服务器内部错误");
    }

    bool keep = msg.keep_alive() && !res.close;
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), msg.version()};
    if (!res.contentType.empty()) out.set(bhttp::field::content_type, res.contentType);
    for (const auto& h : res.headers) out.set(h.name, h.value);
    out.body() = std::move(res.body);
    // An unread body that fits the drain limit is read off after the answer, so the client
    // sees the answer (even with "Connection: close") and a kept connection stays usable.
    const bool drainable = body.done() || !body.contentLength() || *body.contentLength() <= kDrainLimit;
    out.keep_alive(keep && drainable);
    out.prepare_payload();
    beast::error_code ec;
    c.deadline.at = Steady::now() + std::chrono::milliseconds(idleTimeoutMs);
    bhttp::write(stream, out, ec);
    if (ec) return false;
    if (!body.done() && !(drainable && body.drain(kDrainLimit))) return false;
    return keep;
  }

  void stopAll() {
    stopping = true;
    if (!started) {
      beast::error_code ec;
      acceptor.close(ec);
      return;
    }
    asio::post(ioc, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      acceptRetry.cancel();
      for (auto& list : idle) {
        for (auto& c : list) {
          c->inIdle = false;
          c->timer.cancel();
          close(c);
        }
        list.clear();
      }
    });
    {
      // Handlers blocked on their sockets wake up with an error.
      std::unique_lock lk(connMu);
      for (Conn* c : live) {
        beast::error_code ec;
        if (c->inWorker) c->sock.shutdown(tcp::socket::shutdown_both, ec);
      }
      connCv.wait(lk, [&] { return live.empty(); });
    }
    workers.stop();
    ioc.stop();
    if (ioThread.joinable()) ioThread.join();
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
  if (int e = platform::claimListenPort(a.native_handle())) {
    ec.assign(e, boost::system::system_category());
    return failed("socket");
  }
  a.bind(ep, ec);
  if (ec) return failed("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::setIdleTimeoutMs(int ms) { impl_->idleTimeoutMs = ms; }

void Server::setLimits(const ServerLimits& limits) { impl_->limits = limits; }

void Server::setIdleRelease(core::IdleRelease idle) { impl_->workers.setIdle(std::move(idle)); }

void Server::start() {
  auto& m = *impl_;
  // Every connection is an open file: stay clear of the limit, whatever the user's setting.
  const int64_t files = platform::raiseOpenFileLimit();
  m.cap = m.limits.maxConnections;
  if (files > 0)
    m.cap = static_cast<size_t>(std::min<int64_t>(m.cap, std::max<int64_t>(files - kFdReserve, files / 2)));
  m.workers.setLimit(kLan, m.limits.lanHandlers);
  m.workers.setLimit(kLocal, m.limits.localHandlers);
  m.started = true;
  m.accept();
  m.ioThread = std::thread([&m] { m.ioc.run(); });
}

void Server::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->stopAll();
}

}  // namespace http
