// Copies of programs that a user without privileges can run, wherever the build tree lies.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace corvane::test {

// A temporary folder open to everyone (0755) holding a copy (0755) of each program named, under
// its own file name, and links to the system programs named. The build tree may lie below a
// folder that only its owner may enter (a checkout under `mktemp -d` or a private home): a test
// that runs a program as another user runs these copies instead.
class ProgramsForOthers {
 public:
  explicit ProgramsForOthers(const std::vector<std::string>& programs, const std::vector<std::string>& systemPrograms = {});

  const std::string& path() const { return dir_.path(); }
  // The copy or link of the program called `name`.
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// The build's own tools: ditto, codesign, lipo and gunzip.
std::vector<std::string> buildTools();

// Copies of the build's own tools (ditto, codesign, lipo, gunzip) that others can run, made once
// per test program.
const ProgramsForOthers& buildToolsForOthers();

}  // namespace corvane::test
