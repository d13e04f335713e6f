// A forward proxy that only records: it reads each request head, keeps its first line and
// answers without contacting anything, so a test can tell whether a request went through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "service.h"

namespace tavo::doubles {

namespace {

// Owns one descriptor, with -1 for none. Move assignment swaps, so the descriptor held before is
// closed when the source object dies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// One thread serves the connections in turn. Only lines is shared with callers while it runs, so
// mu guards just that; port is set before the thread starts.
struct RecordingProxy::Impl {
  Fd listener;
  Fd wakeRead;
  Fd wakeWrite;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> lines;

  // Reading ends at the blank line, at end of stream or once 64 KiB have arrived. Five seconds of
  // silence drop the connection unrecorded, while an early end of stream still records what came.
  void serveOne(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the answer is sent, so a client that has its reply will find its line in
      // requestLines().
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
    if (line.starts_with("CONNECT ")) {
      writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      writeAll(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: "
               "close\r\n\r\nproxied");
    }
  }

  void loop() {
    while (true) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The wake pipe is checked first, so stopping wins over connections still waiting.
      if (p[1].revents != 0) return;
      if (p[0].revents != 0) {
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() >= 0) serveOne(conn.get());
      }
    }
  }
};

RecordingProxy::RecordingProxy() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address holds port 0, so the kernel picks a free one and getsockname writes it back into
  // addr.
  if (d.listener.get() < 0 ||
      ::bind(d.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d.listener.get(), 16) != 0 ||
      ::getsockname(d.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("recording proxy: cannot listen");
  }
  d.port = ntohs(addr.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("recording proxy: pipe");
  d.wakeRead = Fd(fds[0]);
  d.wakeWrite = Fd(fds[1]);
  d.thread = std::thread([&d] { d.loop(); });
}

// The byte makes poll return in loop(). Joining before impl_ is destroyed keeps the descriptors
// open while the thread uses them; a connection being served is finished first.
RecordingProxy::~RecordingProxy() {
  const char x = 'x';
  [[maybe_unused]] const ssize_t n = ::write(impl_->wakeWrite.get(), &x, 1);
  impl_->thread.join();
}

std::string RecordingProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> RecordingProxy::requestLines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

}  // namespace tavo::doubles
