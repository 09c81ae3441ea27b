// A second yardstick for the server benchmark: the same loop as bare_loop.cc
// written as everyday C++ (iostreams, libstdc++ linked as usual), for the
// start-up cost a typical C++ program pays.
#include <iostream>
#include <string>

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n" << std::flush;
  }
}
