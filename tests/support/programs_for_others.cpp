/*
 * Gathers programs in one temporary folder under their file names: those of the build are copied
 * and opened by chmod, system ones only linked. Two copies with the same file name collide, and
 * copy_file then throws.
 */
#include "tests/support/programs_for_others.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace corvane::test {

namespace {

void openToOthers(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + path + " to others");
}

}  // namespace

ProgramsForOthers::ProgramsForOthers(const std::vector<std::string>& programs,
                                     const std::vector<std::string>& systemPrograms) {
  // mkdtemp makes the folder with mode 0700, which would keep other users from reaching the
  // copies.
  openToOthers(dir_.path());
  for (const std::string& program : programs) {
    const std::string copy = dir_ / fs::path(program).filename().string();
    fs::copy_file(program, copy);
    openToOthers(copy);
  }
  for (const std::string& program : systemPrograms) makeSymlink(program, dir_ / fs::path(program).filename().string());
}

std::vector<std::string> buildTools() {
  std::vector<std::string> tools;
  for (const char* tool : {"ditto", "codesign", "lipo", "gunzip"}) tools.push_back(std::string(CORVANE_TEST_TOOL_DIR) + "/" + tool);
  return tools;
}

const ProgramsForOthers& buildToolsForOthers() {
  // Built at the first call and removed when the program exits normally.
  static const ProgramsForOthers tools(buildTools());
  return tools;
}

}  // namespace corvane::test
