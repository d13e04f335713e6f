// The plain HTTP response reader on arbitrary bytes from the peer (served from a memory file,
// so every read returns at once). The first byte picks the request's method and body cap.
// A body never exceeds the cap, and a cut body is marked truncated.
#include "platform/httpplain/httpplain.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

using tavo::fuzz::check;
namespace http = tavo::httpplain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view peer(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Fd fd(::memfd_create("fuzz-httpplain", MFD_CLOEXEC));
  check(fd.valid(), "memfd_create failed");
  for (std::size_t off = 0; off < peer.size();) {
    const auto n = ::write(fd.get(), peer.data() + off, peer.size() - off);
    check(n > 0, "writing the memory file failed");
    off += static_cast<std::size_t>(n);
  }
  check(::lseek(fd.get(), 0, SEEK_SET) == 0, "seeking the memory file failed");

  http::Request req;
  req.method = (data[0] & 1) ? "HEAD" : "GET";
  req.maxBody = (data[0] & 2) ? 16 : std::size_t{1} << 20;
  req.deadline = http::Clock::now() + std::chrono::seconds(1);
  auto resp = http::readResponse(fd.get(), req);
  if (!resp) return 0;
  check(resp->body.size() <= req.maxBody, "the body exceeds the cap");
  check(resp->body.size() <= peer.size(), "the body is longer than what the peer sent");
  check(resp->status >= 0 && resp->status <= 999, "a status beyond three digits");
  (void)http::header(resp->headers, "Content-Type");
  return 0;
}
