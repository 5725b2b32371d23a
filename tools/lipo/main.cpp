// lipo -archs FILE
// Prints the file's architectures, one space between names, then a newline. Exit 1 with a
// "fatal error: lipo: ..." line when the file cannot be read or is not an executable image it
// knows; 2 for any other argument list.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/system_error.h"
#include "tools/lipo/architectures.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-archs") != 0) {
    std::fputs("usage: lipo -archs FILE\n", stderr);
    return 2;
  }
  const std::string path = argv[2];
  try {
    std::string line;
    for (const std::string& name : corvane::lipo::fileArchitectures(path)) {
      if (!line.empty()) line += ' ';
      line += name;
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const corvane::lipo::UnrecognizedFormat&) {
    std::fprintf(stderr, "fatal error: lipo: can't figure out the architecture type of: %s\n",
                 path.c_str());
  } catch (const corvane::SystemError& error) {
    std::fprintf(stderr, "fatal error: lipo: can't open input file: %s (%s)\n", path.c_str(),
                 std::strerror(error.errnum()));
  }
  return 1;
}
