/*
 * Prints one line as the benchmarks' start-up baseline; spawnTimed needs exit status 0.
 */
#include <iostream>

int main() {
  std::cout << "hello, world\n";
  return 0;
}
