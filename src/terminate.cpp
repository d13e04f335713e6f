// The router build's handler for an exception nobody caught: one line naming the exception's
// type as the compiler spells it, then abort. The C++ library's own handler does the same with
// the name demangled, and links the whole demangler (some 48 KB on mipsel) for that alone.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

void say(const char* s) {
  const std::size_t n = std::strlen(s);
  if (::write(STDERR_FILENO, s, n) < 0) return;
}

}  // namespace

namespace __gnu_cxx {

// Takes the library's handler's place at link time (a fully static link only).
[[noreturn]] void __verbose_terminate_handler() {
  static bool terminating = false;
  if (!terminating) {
    terminating = true;
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      say("terminate called after throwing an instance of '");
      say(t->name());
      say("'\n");
    } else {
      say("terminate called without an active exception\n");
    }
  }
  std::abort();
}

}  // namespace __gnu_cxx
