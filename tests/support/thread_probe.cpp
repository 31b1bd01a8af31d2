// Starts and joins one thread: tells whether test programs that need threads
// can run where the tests run (an emulator may not manage it).
#include <thread>

int main() {
  int ran = 1;
  std::thread([&ran] { ran = 0; }).join();
  return ran;
}
