#include "common/repair_error.h"

#include <new>

#include "common/system_error.h"
#include "common/utf8.h"

namespace corvane {

void require(bool condition, const std::string& message) {
  if (!condition) throw RepairError(message);
}

std::string operatorText(const std::exception& error) {
  if (auto* repair = dynamic_cast<const RepairError*>(&error)) return repair->message();
  if (auto* system = dynamic_cast<const SystemError*>(&error)) return system->description();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "内存不足，操作未能完成。";
  return "发生意外错误（" + shownName(error.what()) + "），操作未能完成。";
}

// Rethrowing recovers the type behind the pointer, which must not be null; exceptions outside
// std::exception get a fixed sentence.
std::string operatorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return operatorText(e);
  } catch (...) {
    return "发生未知错误，操作未能完成。";
  }
}

}  // namespace corvane
