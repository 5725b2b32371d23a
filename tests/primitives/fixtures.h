// Small fixtures of the primitives' tests: property lists and bundles.
#pragma once

#include <grp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {

// An XML property list whose top-level object is `object` (XML text of one plist value).
inline std::string xmlPlist(const std::string& object) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" + object + "\n</plist>\n";
}

// The same property list in the binary format.
inline std::string binaryPlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root) throw std::runtime_error("fixture is not a property list: " + xml);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string binary(bytes, length);
  std::free(bytes);
  return binary;
}

// A bundle at `bundle` whose Info.plist names `identifier`, with an executable
// Contents/MacOS/<name> copied from `program` when one is given.
inline void makeBundle(const std::string& bundle, const std::string& identifier,
                       const std::string& name = "", const std::string& program = "") {
  writeFile(bundle + "/Contents/Info.plist",
            xmlPlist("<dict><key>CFBundleIdentifier</key><string>" + identifier + "</string></dict>"));
  if (!program.empty()) {
    makeDirs(bundle + "/Contents/MacOS");
    writeFile(bundle + "/Contents/MacOS/" + name, readFile(program));
    ::chmod((bundle + "/Contents/MacOS/" + name).c_str(), 0755);
  }
}

}  // namespace corvane::test
