/* The sample Corvane executable for Apple-silicon packages: a real arm64 program, built
 * statically so that it needs nothing from the machine it lands on. It is never run here; it
 * exists so that the package carries a genuine executable of the right architecture. */
#include <stdio.h>

#ifndef CORVANE_SAMPLE_VERSION
#error "CORVANE_SAMPLE_VERSION must name the version this executable is built as"
#endif

int main(void) {
  puts("Corvane " CORVANE_SAMPLE_VERSION " (arm64)");
  return 0;
}
