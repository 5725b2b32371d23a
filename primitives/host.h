// Questions about the machine asked before anything changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The arm64 decision, apart from the query: true only when the query succeeded and gave 1.
bool armDecision(std::optional<int32_t> capability);

// Whether this machine has an arm64 processor. Never fails.
bool armMachine();

// Whether any instance of the application with `bundleID` is running.
bool isRunning(const std::string& bundleID);

// Throws RepairError "Corvane仍在运行，请退出Corvane后重试；不会强制结束进程。" while any instance of
// corvaneID runs. Terminates nothing.
void ensureStopped();

inline const std::string seratoID = "com.serato.seratodj";

}  // namespace corvane
