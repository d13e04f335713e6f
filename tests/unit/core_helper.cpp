// A child for the core supervisor's tests, started the way the core is (… -f FILE …). FILE
// holds one instruction per line:
//
//   ready PATH         after setting up, and after each SIGUSR1, write "ready\n" to the FIFO PATH
//   exit N             exit with status N at once
//   term ignore        on SIGTERM write "TERM\n" to standard output, notify the FIFO, carry on
//   term linger MS     the same, then exit 0 after MS milliseconds, logging every further SIGTERM
//   fill N             write N bytes "A" to standard output at start
//   probe-fd N         write "fd N open" or "fd N closed" to standard output
//   report             write the arguments, the working directory and whether standard input is
//                      at its end to standard output, one per line, and "stderr" to standard error
//
// Without a "term" line SIGTERM keeps its default action. SIGUSR1 writes "B\n" to standard
// output (then notifies the FIFO), so a test can see where the next write of a running child lands.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void out(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void notify(const std::string& fifo) {
  if (fifo.empty()) return;
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  out(fd, "ready\n");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0) file = argv[i + 1];
  }
  std::ifstream in(file);
  std::string fifo, term;
  long lingerMs = 0;
  std::string line;
  std::vector<std::string> actions;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "ready") {
      ls >> fifo;
    } else if (word == "exit") {
      int code = 0;
      ls >> code;
      return code;
    } else if (word == "term") {
      ls >> term;
      if (term == "linger") ls >> lingerMs;
    } else if (word == "fill") {
      std::size_t n = 0;
      ls >> n;
      out(1, std::string(n, 'A'));
    } else if (word == "probe-fd") {
      int fd = -1;
      ls >> fd;
      out(1, "fd " + std::to_string(fd) + (::fcntl(fd, F_GETFD) >= 0 ? " open\n" : " closed\n"));
    } else if (word == "report") {
      for (int i = 0; i < argc; ++i) out(1, std::string("arg ") + argv[i] + "\n");
      char cwd[4096];
      out(1, std::string("cwd ") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n");
      char c;
      out(1, std::string("stdin ") + (::read(0, &c, 1) == 0 ? "eof" : "data") + "\n");
      out(2, "stderr\n");
    }
  }

  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGUSR1);
  if (!term.empty()) ::sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  notify(fifo);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      out(1, "B\n");
      notify(fifo);
    } else if (sig == SIGTERM) {
      out(1, "TERM\n");
      notify(fifo);
      if (term == "linger") {
        // Keep taking (and logging) signals until the time is up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
        for (auto now = std::chrono::steady_clock::now(); now < until;
             now = std::chrono::steady_clock::now()) {
          const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
          const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
          if (::sigtimedwait(&set, nullptr, &ts) == SIGTERM) out(1, "TERM\n");
        }
        return 0;
      }
    }
  }
}
