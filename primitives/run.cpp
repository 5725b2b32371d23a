#include "primitives/run.h"

#include "common/repair_error.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace corvane {

namespace {

std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

std::string run(const std::string& executable, const std::vector<std::string>& arguments) {
  platform::ProcessOutput output = platform::runProcess(executable, arguments);
  // What the tool printed before failing is dropped: the operator reads only the short sentence.
  require(output.status == 0,
          "操作失败：" + lastComponent(executable) + "（" + std::to_string(output.status) + "）");
  return isValidUTF8(output.bytes) ? std::move(output.bytes) : std::string();
}

}  // namespace corvane
