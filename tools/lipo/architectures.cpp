#include "tools/lipo/architectures.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "common/system_error.h"
#include "platform/untrusted.h"

namespace corvane::lipo {

namespace {

constexpr uint32_t fatMagic = 0xCAFEBABE;
constexpr uint32_t fatMagic64 = 0xCAFEBABF;
constexpr uint32_t machOMagic = 0xFEEDFACE;
constexpr uint32_t machOMagic64 = 0xFEEDFACF;

constexpr int32_t abi64 = 0x01000000;
constexpr int32_t abi64_32 = 0x02000000;
constexpr int32_t cpuX86 = 7;
constexpr int32_t cpuArm = 12;
constexpr int32_t subtypeMask = 0x00FFFFFF;

// Java class files share 0xCAFEBABE; their next word is the class version, whose major part
// starts at 45. No fat file holds that many slices.
constexpr uint32_t maxFatSlices = 42;

constexpr std::size_t fatHeaderSize = 8;
constexpr std::size_t fatSliceSize = 20;
constexpr std::size_t fatSliceSize64 = 32;

constexpr std::size_t headBytes = 4096;

uint32_t byteAt(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

uint32_t big32(std::string_view bytes, std::size_t at) {
  return byteAt(bytes, at) << 24 | byteAt(bytes, at + 1) << 16 | byteAt(bytes, at + 2) << 8 |
         byteAt(bytes, at + 3);
}

uint32_t little32(std::string_view bytes, std::size_t at) {
  return byteAt(bytes, at + 3) << 24 | byteAt(bytes, at + 2) << 16 | byteAt(bytes, at + 1) << 8 |
         byteAt(bytes, at);
}

uint64_t big64(std::string_view bytes, std::size_t at) {
  return static_cast<uint64_t>(big32(bytes, at)) << 32 | big32(bytes, at + 4);
}

// The name macOS gives a Mach-O cputype/cpusubtype pair (the subtype's capability bits, the
// top eight, ignored): x86_64, x86_64h, i386, arm64, arm64e, arm64_32, arm, armv7, armv7s,
// armv7k; "unknown(T,S)" in decimal for anything else.
std::string machOName(int32_t cpuType, int32_t cpuSubtype) {
  int32_t subtype = cpuSubtype & subtypeMask;
  switch (cpuType) {
    case cpuX86:
      if (subtype == 3) return "i386";
      break;
    case cpuX86 | abi64:
      if (subtype == 3) return "x86_64";
      if (subtype == 8) return "x86_64h";
      break;
    case cpuArm:
      if (subtype == 0) return "arm";
      if (subtype == 9) return "armv7";
      if (subtype == 11) return "armv7s";
      if (subtype == 12) return "armv7k";
      break;
    case cpuArm | abi64:
      if (subtype == 0) return "arm64";
      if (subtype == 2) return "arm64e";
      break;
    case cpuArm | abi64_32:
      if (subtype == 0 || subtype == 1) return "arm64_32";
      break;
    default:
      break;
  }
  return "unknown(" + std::to_string(cpuType) + "," + std::to_string(subtype) + ")";
}

std::vector<std::string> fatArchitectures(std::string_view head, uint64_t fileSize, bool wide) {
  if (head.size() < fatHeaderSize) throw UnrecognizedFormat();
  uint32_t count = big32(head, 4);
  if (count == 0 || count > maxFatSlices) throw UnrecognizedFormat();
  std::size_t sliceSize = wide ? fatSliceSize64 : fatSliceSize;
  std::size_t headerSize = fatHeaderSize + count * sliceSize;
  if (head.size() < headerSize || fileSize < headerSize) throw UnrecognizedFormat();

  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    std::size_t at = fatHeaderSize + i * sliceSize;
    auto type = static_cast<int32_t>(big32(head, at));
    auto subtype = static_cast<int32_t>(big32(head, at + 4));
    uint64_t offset = wide ? big64(head, at + 8) : big32(head, at + 8);
    uint64_t size = wide ? big64(head, at + 16) : big32(head, at + 12);
    // A slice beyond the end means a cut-short file, whatever its header says.
    if (offset > fileSize || size > fileSize - offset) throw UnrecognizedFormat();
    names.push_back(machOName(type, subtype));
  }
  return names;
}

std::string elfName(uint16_t machine) {
  switch (machine) {
    case 3:
      return "i386";
    case 40:
      return "arm";
    case 62:
      return "x86_64";
    case 183:
      return "arm64";
    default:
      throw UnrecognizedFormat();
  }
}

std::vector<std::string> elfArchitectures(std::string_view head, uint64_t fileSize) {
  constexpr std::size_t identSize = 16;
  if (head.size() < identSize) throw UnrecognizedFormat();
  unsigned char elfClass = static_cast<unsigned char>(head[4]);
  unsigned char data = static_cast<unsigned char>(head[5]);
  std::size_t headerSize = elfClass == 1 ? 52 : elfClass == 2 ? 64 : 0;
  if (headerSize == 0 || (data != 1 && data != 2)) throw UnrecognizedFormat();
  if (head.size() < headerSize || fileSize < headerSize) throw UnrecognizedFormat();
  // e_machine, in the byte order the identification names.
  uint32_t low = byteAt(head, data == 1 ? 18 : 19);
  uint32_t high = byteAt(head, data == 1 ? 19 : 18);
  auto machine = static_cast<uint16_t>(high << 8 | low);
  return {elfName(machine)};
}

}  // namespace

std::vector<std::string> architectures(std::string_view head, uint64_t fileSize) {
  if (head.size() > fileSize) head = head.substr(0, fileSize);
  if (head.size() < 4) throw UnrecognizedFormat();

  uint32_t magic = big32(head, 0);
  if (magic == fatMagic) return fatArchitectures(head, fileSize, false);
  if (magic == fatMagic64) return fatArchitectures(head, fileSize, true);

  if (magic == 0x7F454C46) return elfArchitectures(head, fileSize);  // "\x7fELF"

  // A thin Mach-O file is written in its machine's byte order; both occur.
  bool bigEndian = magic == machOMagic || magic == machOMagic64;
  uint32_t littleMagic = little32(head, 0);
  bool littleEndian = littleMagic == machOMagic || littleMagic == machOMagic64;
  if (!bigEndian && !littleEndian) throw UnrecognizedFormat();
  bool wide = (bigEndian ? magic : littleMagic) == machOMagic64;
  std::size_t headerSize = wide ? 32 : 28;
  if (head.size() < headerSize) throw UnrecognizedFormat();
  auto word = [&](std::size_t at) { return bigEndian ? big32(head, at) : little32(head, at); };
  return {machOName(static_cast<int32_t>(word(4)), static_cast<int32_t>(word(8)))};
}

std::vector<std::string> fileArchitectures(const std::string& path) {
  // The path names a file inside a bundle this program did not make: a link or a FIFO there is
  // no executable image, and must not be followed or waited on.
  std::optional<platform::OpenObject> opened;
  try {
    opened.emplace(platform::openObject(platform::Location::of(path)));
  } catch (const platform::RefusedFile&) {
    throw UnrecognizedFormat();
  }
  const struct stat& st = opened->status();
  if (S_ISDIR(st.st_mode)) throw SystemError("读取", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw UnrecognizedFormat();

  std::string head(headBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    std::size_t got = platform::readSome(opened->fd(), head.data() + filled, head.size() - filled, path);
    if (got == 0) break;
    filled += got;
  }
  head.resize(filled);
  return architectures(head, static_cast<uint64_t>(st.st_size));
}

}  // namespace corvane::lipo
