// Throws what nobody catches, so that the router build's terminate handler has to speak.
#include <stdexcept>

int main(int argc, char**) {
  if (argc > 0) throw std::runtime_error("uncaught");
  return 0;
}
