// A listener for the transport's failure cases: it speaks no HTTP of its own beyond a fixed
// answer, and mostly just ends connections at chosen moments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "service.h"

namespace tavo::doubles {

struct RawListener::Impl {
  Mode mode;
  std::string answer;
  int fd = -1;
  int port = 0;
  std::thread thread;

  void serve(int c) const {
    if (mode == Mode::CloseAtOnce) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (mode == Mode::CloseAfterHello) return;
    }
    if (mode == Mode::TunnelThenClose) {
      // Corked, the answer leaves together with the FIN of the close: the client cannot
      // send its ClientHello before the socket is closed, whatever the scheduling.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
      ::send(c, "HTTP/1.1 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
      return;
    }
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
};

RawListener::RawListener(Mode mode, std::string answer) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.mode = mode;
  d.answer = std::move(answer);
  d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (d.fd < 0 || ::bind(d.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(d.fd, 16) != 0 ||
      ::getsockname(d.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (d.fd >= 0) ::close(d.fd);
    throw std::runtime_error("raw listener: cannot listen");
  }
  d.port = ntohs(a.sin_port);
  d.thread = std::thread([&d] {
    for (;;) {
      const int c = ::accept4(d.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      d.serve(c);
      ::close(c);
    }
  });
}

RawListener::~RawListener() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->thread.join();
  ::close(impl_->fd);
}

int RawListener::port() const {
  return impl_->port;
}

std::string RawListener::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}

}  // namespace tavo::doubles
