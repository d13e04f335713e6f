// A stand-in for a short command of a binary that contains the HTTPS stack: it prints one
// line and exits. Built twice: linked with tavo_http (libcurl loaded only on first use) and
// linked to libcurl directly, so bench_http_startup can show what each costs at start.
//
//   probe          print and exit (a command that never calls the service)
//   probe load     load libcurl first (what the first service request pays once)
#include <cstdio>
#include <cstring>

#ifdef PROBE_LINKED
#include <curl/curl.h>
#else
#include "platform/http/http.h"
#endif

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "load") == 0) {
#ifdef PROBE_LINKED
    curl_global_init(CURL_GLOBAL_DEFAULT);
#else
    if (!tavo::http::load()) return 1;
#endif
  }
  std::puts("probe");
  return 0;
}
