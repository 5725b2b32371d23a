/*
 * Answers whether this machine is ARM and whether an application runs, and refuses to go on while
 * Corvane does.
 */
#include "primitives/host.h"

#include "common/repair_error.h"
#include "common/settings.h"
#include "platform/machine.h"
#include "platform/running_apps.h"

namespace corvane {

// An unknown capability counts as not ARM.
bool armDecision(std::optional<int32_t> capability) { return capability && *capability == 1; }

bool armMachine() { return armDecision(platform::arm64Capability()); }

bool isRunning(const std::string& bundleID) { return !platform::runningApplications(bundleID).empty(); }

void ensureStopped() {
  require(!isRunning(corvaneID), "Corvane仍在运行，请退出Corvane后重试；不会强制结束进程。");
}

}  // namespace corvane
