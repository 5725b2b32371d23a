// The checks made on a customer machine after repairs ran on it, shared by the harnesses that
// generate machines and disturb their runs (tests/kill, tests/machines): each adds what it
// finds to a list of violations, each violation naming the promise it breaks.
#pragma once

#include "tests/support/temp_tree.h"  // treeDifference, for a violation's details

#include <string>
#include <vector>

namespace corvane::test {

struct Violation {
  std::string invariant;
  std::string details;
};

// Whether `piece` is how a line of the run's log begins: its local time,
// "2026-12-19 05:31:07.482", then two spaces, as far as the piece goes.
bool beginsTimedLine(const std::string& piece);

// Whether `path` is a directory itself (not a link to one).
bool isRealDirectory(const std::string& path);

// The processes that run from inside an application bundle, as the running-application check
// sees them, to explain a refusal because the target runs; empty when there is none.
std::string bundleProcesses();

// The seal of `bundle` verifies with the build's codesign (--verify --deep --strict).
void checkSealVerifies(const std::string& bundle, std::vector<Violation>& found);

// Each staging directory (`staging`, at most `runs` of them) is a directory that holds nothing
// but entries named in `allowed`.
void checkStagingDirectories(const std::vector<std::string>& staging, int runs,
                             const std::vector<std::string>& allowed, std::vector<Violation>& found);

// Each backup directory's repair.log, where there is one, ends with a whole line; or, where a
// kill cut the write of a line that crossed a page boundary, with the start of a timed line
// exactly at that boundary.
void checkLogsEndWhole(const std::vector<std::string>& backupDirectories, std::vector<Violation>& found);

// Nobody holds the repair lock of `lockFile` (a missing file holds no lock): an exclusive,
// non-blocking lock on it is granted at once, and released again.
void checkLockFree(const std::string& lockFile, std::vector<Violation>& found);

}  // namespace corvane::test
