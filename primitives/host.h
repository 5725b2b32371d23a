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

// Whether any of the current user's processes runs an executable inside a bundle with
// `bundleID` (a fresh scan on every call). Throws SystemError only when the process table
// itself cannot be listed. Any thread.
bool isRunning(const std::string& bundleID);

// Throws RepairError "Corvane仍在运行，请退出Corvane后重试；不会强制结束进程。" while any instance of
// corvaneID runs, however many. Terminates, signals and waits for nothing. Any thread.
void ensureStopped();

inline const std::string seratoID = "com.serato.seratodj";

}  // namespace corvane
