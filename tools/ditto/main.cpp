// ditto SRC DST
// Copies SRC to DST with modes, times, links, extended attributes and (as root) owners.
// Exit 0 when all was copied, 1 with a message on stderr when a step failed, 2 for any
// argument list other than two paths.
#include <cstdio>
#include <exception>

#include "tools/ditto/copy_tree.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ditto SRC DST\n", stderr);
    return 2;
  }
  try {
    corvane::ditto::copyTree(argv[1], argv[2]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ditto: %s\n", error.what());
  }
  return 1;
}
