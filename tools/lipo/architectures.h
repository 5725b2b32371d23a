// The architectures of an executable image: thin and universal (fat) Mach-O, and ELF.
// Pure functions of the bytes given, except fileArchitectures, which reads the file. Any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::lipo {

// The bytes are neither Mach-O nor ELF, or their header is cut short.
class UnrecognizedFormat : public std::runtime_error {
 public:
  UnrecognizedFormat() : std::runtime_error("unrecognized object format") {}
};

// The architecture names of the image that starts with `head` and is `fileSize` bytes long in
// all (a fat file's slices must lie inside it), in the order the file lists them. `head` needs
// to hold the whole header: 4096 bytes are always enough. A 0xCAFEBABE file with an implausible
// number of slices is a Java class file, not a fat file. Throws UnrecognizedFormat.
std::vector<std::string> architectures(std::string_view head, uint64_t fileSize);

// architectures() of the regular file at `path`, opened without following a final link and
// without blocking. Throws SystemError (operation "打开" or "读取") when it cannot be opened or
// read (a directory included), UnrecognizedFormat for anything else: a link, FIFO, socket or
// device at `path` among them.
std::vector<std::string> fileArchitectures(const std::string& path);

}  // namespace corvane::lipo
