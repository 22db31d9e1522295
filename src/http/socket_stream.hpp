// A blocking stream over a non-blocking TCP socket: every read or write waits at most as long as
// the given limit allows for progress, so a silent peer cannot hold a thread (and the locks it
// holds) for good. Used by the server (a fixed idle limit) and the client (one deadline).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>

#include "platform/network.hpp"

namespace http {

class SocketStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // waitMs: how long the next wait for progress may take, in milliseconds.
  SocketStream(Socket& s, std::function<int()> waitMs) : sock_(s), waitMs_(std::move(waitMs)) {}

  template <class MB>
  size_t read_some(const MB& b, boost::beast::error_code& ec) {
    for (;;) {
      size_t n = sock_.read_some(b, ec);
      if (!wouldBlock(ec)) return n;
      if (!platform::waitReadable(sock_.native_handle(), waitMs_())) {
        ec = boost::beast::error::timeout;
        return 0;
      }
    }
  }
  template <class MB>
  size_t read_some(const MB& b) {
    boost::beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& b, boost::beast::error_code& ec) {
    for (;;) {
      size_t n = sock_.write_some(b, ec);
      if (!wouldBlock(ec)) return n;
      if (!platform::waitWritable(sock_.native_handle(), waitMs_())) {
        ec = boost::beast::error::timeout;
        return 0;
      }
    }
  }
  template <class CB>
  size_t write_some(const CB& b) {
    boost::beast::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

 protected:
  static bool wouldBlock(const boost::beast::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
  }
  Socket& sock_;
  std::function<int()> waitMs_;
};

}  // namespace http
