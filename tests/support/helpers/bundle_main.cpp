// The main of a test bundle: the test programs of a folder compiled into one executable. CTest
// runs `<bundle> <program> [QtTest arguments...]`; the program runs as it would on its own,
// with argv[0] named after it (Qt takes the application's name from it).
#include "support/test_env.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace ostrel::test {
namespace {
std::map<std::string, ProgramMain>& programs() {
  static std::map<std::string, ProgramMain> all;
  return all;
}
}  // namespace

bool register_program(const char* name, ProgramMain main) {
  if (!programs().emplace(name, main).second) {
    std::fprintf(stderr, "test bundle: program %s defined twice\n", name);
    std::abort();
  }
  return true;
}
}  // namespace ostrel::test

int main(int argc, char** argv) {
  const auto& programs = ostrel::test::programs();
  const auto found = argc >= 2 ? programs.find(argv[1]) : programs.end();
  if (found == programs.end()) {
    std::fprintf(stderr, "usage: %s <program> [arguments...]\nprograms:", argc > 0 ? argv[0] : "bundle");
    for (const auto& p : programs) std::fprintf(stderr, " %s", p.first.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::string self = argv[0];
  const auto slash = self.rfind('/');
  std::string program = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + argv[1];
  std::vector<char*> args;
  args.push_back(program.data());
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return found->second(argc - 1, args.data());
}
