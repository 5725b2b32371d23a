/*
 * Makes random uppercase UUIDs with libuuid.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace corvane::platform {

std::string randomUUID() {
  uuid_t value;
  uuid_generate_random(value);
  // 36 characters and the closing NUL.
  char text[37];
  uuid_unparse_upper(value, text);
  return text;
}

}  // namespace corvane::platform
