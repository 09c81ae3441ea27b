#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  int status = app::Main(std::vector<std::string>(argv + 1, argv + argc));
  // End at once: tool calls may still be running on their own threads, and
  // running static destructors under them could crash a finished server.
  std::fflush(nullptr);
  std::_Exit(status);
}
