#include "platform/running_apps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "common/system_error.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "platform/property_list.h"

namespace corvane::platform {

namespace {

bool isProcessID(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// The identifier in a bundle's Info.plist; nothing when it cannot be read or is not text. Any
// bundle on the machine may run, so its Info.plist is read as a hostile file: only a regular
// file of a property list's size, without waiting.
std::optional<std::string> bundleIdentifier(const std::string& bundle) {
  const std::string path = bundle + "/Contents/Info.plist";
  try {
    return PropertyList::read(path).text("CFBundleIdentifier");
  } catch (const SystemError&) {
    return std::nullopt;
  }
}

class BundleIdentifiers {
 public:
  // Whether any bundle directory among the ancestors of `executable` carries `bundleID`.
  bool contain(const std::string& executable, const std::string& bundleID) {
    for (size_t slash = executable.find('/', 1); slash != std::string::npos;
         slash = executable.find('/', slash + 1)) {
      std::string ancestor = executable.substr(0, slash);
      if (!ancestor.ends_with(".app")) continue;
      auto cached = known_.find(ancestor);
      if (cached == known_.end()) cached = known_.emplace(ancestor, bundleIdentifier(ancestor)).first;
      if (cached->second == bundleID) return true;
    }
    return false;
  }

 private:
  std::map<std::string, std::optional<std::string>> known_;
};

}  // namespace

std::vector<int> runningApplications(const std::string& bundleID, const std::string& procRoot) {
  const uid_t user = ::getuid();
  BundleIdentifiers identifiers;
  std::vector<int> found;
  for (const DirectoryEntry& entry : readDirectory(procRoot, "列出正在运行的程序")) {
    if (!isProcessID(entry.name.c_str())) continue;
    const std::string process = procRoot + "/" + entry.name;
    struct stat st {};
    if (::stat(process.c_str(), &st) != 0 || st.st_uid != user) continue;
    std::string executable;
    try {
      executable = readLink(process + "/exe");
    } catch (const SystemError&) {
      continue;  // gone, a kernel thread, or not ours to read
    }
    // A program whose file was replaced or removed while it runs still runs.
    const std::string deleted = " (deleted)";
    if (executable.ends_with(deleted)) executable.resize(executable.size() - deleted.size());
    if (identifiers.contain(executable, bundleID)) found.push_back(std::stoi(entry.name));
  }
  return found;
}

}  // namespace corvane::platform
