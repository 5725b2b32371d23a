// Catching the error a call is expected to throw, so that a test can look at it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/repair_error.h"
#include "common/system_error.h"

namespace corvane::test {

// Runs `body` and returns the `Error` it throws; nothing (and a test failure) when it throws
// none. Any other exception passes through and fails the test. Use `.value()` to reach it.
template <typename Error, typename Body>
std::optional<Error> thrown(Body&& body) {
  try {
    body();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "the call threw nothing";
  return std::nullopt;
}

// What `body` fails with, as its kind and the text the operator would read:
// "RepairError: <message>", "SystemError: <description>", or "nothing thrown".
template <typename Body>
std::string failureOf(Body&& body) {
  try {
    body();
  } catch (const RepairError& e) {
    return "RepairError: " + e.message();
  } catch (const SystemError& e) {
    return "SystemError: " + e.description();
  }
  return "nothing thrown";
}

}  // namespace corvane::test
