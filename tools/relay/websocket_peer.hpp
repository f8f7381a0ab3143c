#pragma once
// For tests: a websocket server on loopback for one client that keeps every text message it
// reads (cut to its first kKept bytes) and reads nothing while held: the kernel's buffers then
// fill and the client's writes wait, and no ping of the client is answered. The client closes
// its end before the peer goes.
// Thread-safe: all public methods.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.hpp"

namespace tools::relay {

class WebsocketPeer {
 public:
  static constexpr size_t kKept = 4096;

  explicit WebsocketPeer(bool held = false)
      : held_(held), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this] { serve(); });
  }
  ~WebsocketPeer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    released_.notify_all();
    if (!accepted_) {  // a dial that never came would leave the accept waiting
      boost::asio::ip::tcp::socket s(ioc_);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    }
  }
  WebsocketPeer(const WebsocketPeer&) = delete;
  WebsocketPeer& operator=(const WebsocketPeer&) = delete;

  std::string Url(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }

  common::testing::Watched<std::vector<std::string>> texts;

 private:
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    accepted_ = true;
    if (ec) return;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    while (!ec) {
      {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return !held_ || closing_; });
        if (closing_ && held_) return;
      }
      boost::beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (!ec && ws.got_text()) {
        std::string text = boost::beast::buffers_to_string(buffer.data());
        if (text.size() > kKept) text.resize(kKept);
        texts.Update([&](std::vector<std::string>& t) { t.push_back(std::move(text)); });
      }
    }
  }

  std::mutex mu_;  // guards: held_, closing_
  std::condition_variable released_;
  bool held_;
  bool closing_ = false;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::jthread thread_;  // last: joined before what it uses goes
};

}  // namespace tools::relay
