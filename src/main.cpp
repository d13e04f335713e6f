// Program entry.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "internal/brand/brand.h"

// Performs process-wide setup, passes the arguments without the program name to run(), then
// flushes stdout and returns run()'s code.
int main(int argc, char** argv) {
  tavo::setUmask();
  tavo::ignoreBrokenPipes();
  tavo::brand::validatePorts();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = tavo::run(args);
  std::fflush(stdout);
  return code;
}
