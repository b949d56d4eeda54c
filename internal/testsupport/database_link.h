// DatabaseLink: a TCP forwarder between a client and PostgreSQL, so a test
// can take the database away and bring it back. Down closes the port and
// every connection (as when the server stops); Up opens the same port
// again. Owned by one test thread; its threads are joined by Down.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmar::testsupport {

class DatabaseLink {
 public:
  explicit DatabaseLink(int target_port) : target_port_(target_port) {}
  ~DatabaseLink() { Down(); }
  DatabaseLink(const DatabaseLink&) = delete;
  DatabaseLink& operator=(const DatabaseLink&) = delete;
  int port() const { return port_; }
  bool Up();
  void Down();

 private:
  void AcceptLoop();
  void Pump(int a, int b);

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// The database address with its port replaced.
std::string WithPort(const std::string& url, int port);
int PortOf(const std::string& url);

}  // namespace velmar::testsupport
