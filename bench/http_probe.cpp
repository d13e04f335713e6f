// A stand-in for a command of a binary that contains the HTTPS stack.
//
//   probe              print and exit (a command that never calls the service)
//   probe send URL     one request through the transport (what a service command pays)
#include <cstdio>
#include <cstring>

#include "platform/http/http.h"

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "send") == 0) {
    tavo::http::Request req;
    req.url = argv[2];
    auto r = tavo::http::Client().send(tavo::http::Context::background().withTimeout(std::chrono::seconds(5)),
                                       req);
    std::puts(r ? "answered" : r.error().text().c_str());
    return 0;
  }
  std::puts("probe");
  return 0;
}
