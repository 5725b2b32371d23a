// gunzip -d
// Decompresses the gzip stream on standard input to standard output: the program tar reads an
// archive through (tar --use-compress-program runs it with -d). Exit 0 when the whole stream
// was sound, 1 with a "gunzip: ..." line on stderr when it was not (what was decompressed
// before stays written), 2 for any other argument list.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/gzip_stream.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-d") != 0) {
    std::fputs("usage: gunzip -d\n", stderr);
    return 2;
  }
  try {
    corvane::gunzip::decompress(STDIN_FILENO, STDOUT_FILENO);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gunzip: %s\n", error.what());
  }
  return 1;
}
