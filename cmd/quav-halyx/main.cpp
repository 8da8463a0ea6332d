#include <string>
#include <vector>

#include "cmd/quav-halyx/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return halyx::cmd::main_entry(args);
}
