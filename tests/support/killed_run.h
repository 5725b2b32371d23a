// One run of repair-driver under a time bound, killed with SIGKILL at a chosen moment: after a
// time from its start, or as soon as it has printed a chosen line (or never, for a run that is
// only bounded). The driver runs in a process group of its
// own, so that the kill can take the driver with every tool it started, or the driver alone,
// leaving those tools to finish as orphans.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// Makes this process the reaper of every orphan among its descendants, so that the tools a
// killed driver leaves behind can be waited for. Call once, before the first run.
void adoptOrphans();

enum class KillScope {
  group,       // the driver and every process it started
  driverOnly,  // the driver; the tools it started run on to their own end
};

const char* scopeName(KillScope scope);

struct KillTrigger {
  // Kill this long after the driver was started (empty: never by time).
  std::optional<std::chrono::microseconds> after;
  // Kill as soon as a line for which this is true has been read (empty: never by line).
  std::function<bool(const std::string& line)> line;
};

struct KilledRun {
  bool killed = false;      // the driver died of the SIGKILL (else it ended on its own first)
  bool hung = false;        // it was still running at the time limit and was killed for that
  int exitCode = -1;        // when it ended on its own
  double seconds = 0;       // from the start to the driver's death or end
  std::vector<std::string> lines;  // everything the driver printed, to its last line
  int orphans = 0;          // processes of its group that outlived the driver
  // Killed alone: the tools it left running that held the repair lock's file (`lockFile`)
  // open right after its death, each named by its program and process id.
  std::vector<std::string> lockHolders;
};

// Starts repair-driver with `arguments`, kills it (within `scope`) when `trigger` fires, and
// returns once the driver and every process of its group have ended. A trigger that never
// fires lets the run end by itself; a driver still running after `limit` (no run of the rig
// takes that long) is killed with its whole group and reported hung. `lockFile` names the
// repair lock of the run's machine. Throws std::runtime_error when the driver cannot be
// started. Any thread may call it; adoptOrphans() must have been called.
KilledRun runAndKill(const std::vector<std::string>& arguments, const KillTrigger& trigger, KillScope scope,
                     const std::string& lockFile, std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace corvane::test
