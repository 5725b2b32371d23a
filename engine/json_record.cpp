/*
 * Builds the whole text before the write starts, so a serializer failure leaves `path` untouched.
 */
#include "engine/json_record.h"

#include "platform/file_system.h"
#include "platform/json.h"

namespace corvane {

void writeJsonRecord(const std::string& path, const nlohmann::json& record, bool pretty) {
  platform::writeFileAtomically(path, platform::serializeJson(record, pretty, path));
}

}  // namespace corvane
