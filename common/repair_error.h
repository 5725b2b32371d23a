// The system's own failure: one complete Chinese sentence for the operator, nothing else. A
// sentence that quotes a name quotes it as shownName (common/utf8.h) gives it.
#pragma once

#include <exception>
#include <string>

namespace corvane {

class RepairError : public std::exception {
 public:
  explicit RepairError(std::string message) : message_(std::move(message)) {}

  // The sentence the operator reads; also the error's description.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Returns when `condition` holds; otherwise throws RepairError(message).
void require(bool condition, const std::string& message);

// What the operator reads for any failure that reaches the top: a RepairError's message, a
// SystemError's description, and for anything else a complete sentence naming it (its own text
// quoted as shownName gives it).
std::string operatorText(const std::exception& error);
std::string operatorText(std::exception_ptr error);

}  // namespace corvane
