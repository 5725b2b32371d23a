// appInfo()'s reading of an Info.plist, binary or XML, and the dictionary reads the repair
// makes of what it returns.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/repair_error.h"
#include "common/settings.h"
#include "common/system_error.h"
#include "fuzz/invariant.h"
#include "primitives/app_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = "/fuzz/Corvane.app/Contents/Info.plist";
  try {
    const corvane::InfoDictionary info = corvane::appInfoFromBytes(bytes, path);
    FUZZ_EXPECT(info.isDictionary());
    FUZZ_EXPECT(info.text("CFBundleIdentifier") == corvane::corvaneID);
    // The members the repair reads later, whatever their type: text holds no NUL.
    for (const char* key : {"CFBundleShortVersionString", "CFBundleExecutable", "CFBundleName"}) {
      const auto text = info.text(key);
      FUZZ_EXPECT(!text || text->find('\0') == std::string::npos);
    }
  } catch (const corvane::SystemError& error) {
    FUZZ_EXPECT(error.libraryName() == "libplist" && error.path() == path);
  } catch (const corvane::RepairError& error) {
    FUZZ_EXPECT(error.message() == "无法读取Corvane应用信息。" ||
                error.message() == "请选择Corvane字幕便携版应用。");
  }
  return 0;
}
