// A loopback HTTP(S) server for client tests, served on its own thread until destroyed.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace tv::testing {

class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> srv = std::make_unique<httplib::Server>())
      : srv_(std::move(srv)) {}
  ~LocalServer() { Stop(); }

  httplib::Server& srv() { return *srv_; }
  // Binds to a free loopback port and serves. Returns the port.
  int Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    srv_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string URL(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tv::testing
