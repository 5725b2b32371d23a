#include "primitives/run.h"

#include <chrono>

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace corvane {

namespace {

// Null while no scope is open on this thread; otherwise it points into the innermost
// ToolCallsObserved, so scopes must end in reverse order of their making.
thread_local std::function<void(const ToolCall&)>* observerOfThread = nullptr;

void tell(const ToolCall& call) {
  if (!observerOfThread) return;
  try {
    (*observerOfThread)(call);
  } catch (...) {
  }
}

}  // namespace

ToolCallsObserved::ToolCallsObserved(std::function<void(const ToolCall&)> observer)
    : observer_(std::move(observer)), outer_(observerOfThread) {
  observerOfThread = &observer_;
}

ToolCallsObserved::~ToolCallsObserved() { observerOfThread = outer_; }

std::string run(const std::string& executable, const std::vector<std::string>& arguments, int input,
                int workingDirectory) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  platform::ProcessOutput output;
  try {
    output = platform::runProcess(executable, arguments, input, workingDirectory);
  } catch (const std::exception& error) {
    tell(ToolCall{executable, arguments, -1, operatorText(error), seconds()});
    throw;
  }
  tell(ToolCall{executable, arguments, output.status, output.bytes, seconds()});
  // What the tool printed before failing is dropped: the operator reads only the short sentence.
  require(output.status == 0,
          "操作失败：" + lastComponent(executable) + "（" + std::to_string(output.status) + "）");
  return isValidUTF8(output.bytes) ? std::move(output.bytes) : std::string();
}

}  // namespace corvane
