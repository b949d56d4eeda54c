/*
 * Relays TCP connections on the loopback address to a target port, with one accepting thread and
 * one pump thread per connection. The threads poll the atomic stop_, while fds_ and pumps_ are
 * guarded by mu_. Descriptors are closed only after the threads using them are joined. A
 * successful Up needs a Down before the next Up, since assigning over a joinable thread ends the
 * process.
 */
#include "testsupport/database_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velmar::testsupport {

bool DatabaseLink::Up() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  // The first Up binds port 0 and the system picks one; keeping it makes a later Up bind the same
  // port.
  port_ = ntohs(a.sin_port);
  stop_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}
void DatabaseLink::Down() {
  stop_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // Joined before the pumps are collected, so no new connection can be added after that.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> l(mu_);
    // shutdown wakes the pumps but keeps the descriptor numbers taken until the joins are done.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  std::lock_guard<std::mutex> l(mu_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

void DatabaseLink::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}
void DatabaseLink::Pump(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop_) {
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also goes to read, whose result of 0 or less ends both directions.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        return;
      }
      const int to = i == 0 ? b : a;
      for (ssize_t off = 0; off < n;) {
        // send, not write: a peer gone mid-relay must not raise SIGPIPE in
        // the test process.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

// The database address with its port replaced.
std::string WithPort(const std::string& url, int port) {
  // Starting at "@" skips the colons of the scheme and of a password: in u:p@host:5432/db the
  // colon found is the one before 5432.
  const size_t at = url.find('@');
  const size_t colon = url.find(':', at == std::string::npos ? 0 : at);
  const size_t slash = url.find('/', colon);
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(slash);
}
int PortOf(const std::string& url) {
  const size_t at = url.find('@');
  const size_t colon = url.find(':', at == std::string::npos ? 0 : at);
  // atoi stops at the first character that is not a digit, so the path after the port does no
  // harm.
  return std::atoi(url.c_str() + colon + 1);
}

}  // namespace velmar::testsupport
