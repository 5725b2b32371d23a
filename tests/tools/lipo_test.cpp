// lipo -archs on crafted headers and real files, run as the real tool.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/tools/tool_run.h"
#include "tools/lipo/architectures.h"

namespace corvane::test {
namespace {

// Bytes of a header, written word by word in the chosen byte order.
class Bytes {
 public:
  explicit Bytes(bool bigEndian) : big_(bigEndian) {}
  Bytes& u8(uint8_t v) {
    data_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u16(uint16_t v) { return big_ ? u8(v >> 8).u8(v & 0xFF) : u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(uint32_t v) {
    return big_ ? u16(static_cast<uint16_t>(v >> 16)).u16(v & 0xFFFF)
                : u16(v & 0xFFFF).u16(static_cast<uint16_t>(v >> 16));
  }
  Bytes& u64(uint64_t v) {
    return big_ ? u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v))
                : u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
  }
  Bytes& zeros(std::size_t n) {
    data_.append(n, '\0');
    return *this;
  }
  std::string str() const { return data_; }

 private:
  bool big_;
  std::string data_;
};

constexpr uint32_t cpuX86_64 = 0x01000007;
constexpr uint32_t cpuArm64 = 0x0100000C;

// A thin Mach-O header (and nothing after it).
std::string thin(bool bigEndian, bool wide, uint32_t type, uint32_t subtype) {
  Bytes b(bigEndian);
  b.u32(wide ? 0xFEEDFACF : 0xFEEDFACE).u32(type).u32(subtype).u32(2).u32(0).u32(0).u32(0);
  if (wide) b.u32(0);
  return b.str();
}

struct Slice {
  uint32_t type;
  uint32_t subtype;
};

// A fat file whose slices each hold a 64-byte thin image; `slack` trims the file's end.
std::string fat(bool wide, const std::vector<Slice>& slices, std::size_t slack = 0) {
  Bytes header(true);
  header.u32(wide ? 0xCAFEBABF : 0xCAFEBABE).u32(static_cast<uint32_t>(slices.size()));
  uint64_t offset = 4096;
  for (const Slice& slice : slices) {
    header.u32(slice.type).u32(slice.subtype);
    if (wide) {
      header.u64(offset).u64(64).u32(12).u32(0);
    } else {
      header.u32(static_cast<uint32_t>(offset)).u32(64).u32(12);
    }
    offset += 4096;
  }
  std::string bytes = header.str();
  bytes.resize(static_cast<std::size_t>(offset - 4096 + 64 - slack), '\0');
  return bytes;
}

std::string elf(bool bigEndian, bool wide, uint16_t machine) {
  Bytes b(bigEndian);
  b.u8(0x7F).u8('E').u8('L').u8('F').u8(wide ? 2 : 1).u8(bigEndian ? 2 : 1).u8(1).zeros(9);
  b.u16(2).u16(machine);
  return b.str() + std::string(wide ? 64 - 20 : 52 - 20, '\0');
}

struct Row {
  const char* name;
  std::string bytes;
  const char* out;  // expected standard output; nullptr: the "can't figure out" failure
};

class LipoFormats : public testing::TestWithParam<Row> {};

TEST_P(LipoFormats, PrintsNamesOrRefuses) {
  TempDir dir;
  const std::string file = dir / "image";
  writeFile(file, GetParam().bytes);
  ToolRun run = runTool("lipo", {"-archs", file});
  if (GetParam().out) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "fatal error: lipo: can't figure out the architecture type of: " + file + "\n");
  }
}

std::string javaClass() {
  // 0xCAFEBABE, minor version 0, major version 52, then a constant pool count.
  return Bytes(true).u32(0xCAFEBABE).u16(0).u16(52).u16(20).zeros(200).str();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, LipoFormats,
    testing::Values(
        Row{"thin64_little_x86_64", thin(false, true, cpuX86_64, 3), "x86_64\n"},
        Row{"thin64_little_x86_64h", thin(false, true, cpuX86_64, 8), "x86_64h\n"},
        Row{"thin64_little_arm64", thin(false, true, cpuArm64, 0), "arm64\n"},
        Row{"thin64_arm64e_with_capability_bits", thin(false, true, cpuArm64, 0x80000002), "arm64e\n"},
        Row{"thin64_big_arm64", thin(true, true, cpuArm64, 0), "arm64\n"},
        Row{"thin32_arm64_32", thin(false, false, 0x0200000C, 1), "arm64_32\n"},
        Row{"thin32_little_i386", thin(false, false, 7, 3), "i386\n"},
        Row{"thin32_big_armv7", thin(true, false, 12, 9), "armv7\n"},
        Row{"thin32_armv7s", thin(false, false, 12, 11), "armv7s\n"},
        Row{"thin32_armv7k", thin(false, false, 12, 12), "armv7k\n"},
        Row{"thin32_arm", thin(false, false, 12, 0), "arm\n"},
        Row{"thin32_unknown_powerpc", thin(true, false, 18, 0), "unknown(18,0)\n"},
        Row{"thin64_unknown_subtype", thin(false, true, cpuArm64, 7), "unknown(16777228,7)\n"},
        Row{"fat_two_slices", fat(false, {{cpuX86_64, 3}, {cpuArm64, 0}}), "x86_64 arm64\n"},
        Row{"fat64_one_slice", fat(true, {{cpuArm64, 0}}), "arm64\n"},
        Row{"fat64_two_slices", fat(true, {{cpuArm64, 2}, {cpuX86_64, 8}}), "arm64e x86_64h\n"},
        Row{"elf64_little_x86_64", elf(false, true, 62), "x86_64\n"},
        Row{"elf64_big_arm64", elf(true, true, 183), "arm64\n"},
        Row{"elf64_little_arm64", elf(false, true, 183), "arm64\n"},
        Row{"elf32_little_i386", elf(false, false, 3), "i386\n"},
        Row{"elf32_big_arm", elf(true, false, 40), "arm\n"},
        // Refused: neither format, or a header cut short.
        Row{"java_class_file", javaClass(), nullptr},
        Row{"fat_slice_past_the_end", fat(false, {{cpuX86_64, 3}, {cpuArm64, 0}}, 1), nullptr},
        Row{"fat_slice_table_cut_short", fat(false, {{cpuX86_64, 3}}).substr(0, 20), nullptr},
        Row{"fat64_slice_table_cut_short", fat(true, {{cpuArm64, 0}}).substr(0, 30), nullptr},
        Row{"fat_without_slices", Bytes(true).u32(0xCAFEBABE).u32(0).zeros(64).str(), nullptr},
        Row{"thin_header_cut_short", thin(false, true, cpuX86_64, 3).substr(0, 20), nullptr},
        Row{"elf_header_cut_short", elf(false, true, 62).substr(0, 40), nullptr},
        Row{"elf_unknown_machine", elf(false, true, 243), nullptr},
        Row{"elf_bad_byte_order", [] {
              std::string b = elf(false, true, 62);
              b[5] = 3;
              return b;
            }(), nullptr},
        Row{"empty_file", "", nullptr},
        Row{"three_bytes", "\xCA\xFE\xBA", nullptr},
        Row{"text_file", "#!/bin/sh\necho hello\n", nullptr}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Headers cut short inside their first words, each in a buffer of exactly its own length, so
// that a read past the end shows under the address sanitizer.
TEST(Lipo, HeadersCutInTheirFirstWordsAreRefused) {
  const std::string whole[] = {fat(false, {{cpuX86_64, 3}}), fat(true, {{cpuArm64, 0}}),
                               thin(false, true, cpuArm64, 0), elf(false, true, 62)};
  for (const std::string& bytes : whole) {
    for (std::size_t length = 4; length < 8; ++length) {
      std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
      EXPECT_THROW(lipo::architectures(std::string_view(cut.data(), cut.size()), length),
                   lipo::UnrecognizedFormat)
          << length << " bytes of " << testing::PrintToString(bytes.substr(0, 8));
    }
  }
}

TEST(Lipo, ReadsARealExecutable) {
  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  std::string machine = host.machine;
  std::string expected = machine == "aarch64" ? "arm64" : machine;
  ToolRun run = runTool("lipo", {"-archs", "/bin/true"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected + "\n");
}

// What cannot be read is a failure like any other: status 1 and no architecture printed; the
// wording of the complaint is the tool's own. A directory is what the caller passes when the
// executable's name is empty.
TEST(Lipo, CannotOpen) {
  TempDir dir;
  for (const std::string& path : {dir / "missing", dir.path() + "/"}) {
    ToolRun run = runTool("lipo", {"-archs", path});
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.out, "") << path;
    EXPECT_TRUE(run.err.starts_with("fatal error: lipo: ")) << run.err;
  }
}

// What a hostile package can name as its executable: nothing that is not a regular file is read
// or followed, and none of it holds lipo up (a FIFO without a writer would block an open).
TEST(Lipo, RefusesWhatIsNotARegularFilePromptly) {
  struct Case {
    const char* name;
    void (*place)(const std::string& executable);
  };
  const Case cases[] = {
      {"fifo", [](const std::string& e) { ASSERT_EQ(mkfifo(e.c_str(), 0755), 0); }},
      {"link_to_a_fifo",
       [](const std::string& e) {
         ASSERT_EQ(mkfifo((e + ".pipe").c_str(), 0755), 0);
         makeSymlink("Corvane.pipe", e);
       }},
      // A link is not followed even to an image lipo would read as itself.
      {"link_to_an_executable",
       [](const std::string& e) {
         writeFile(e + ".real", elf(false, true, 62));
         makeSymlink("Corvane.real", e);
       }},
      {"socket",
       [](const std::string& e) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(e.size(), sizeof address.sun_path);
         e.copy(address.sun_path, e.size());
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string executable = dir / "Corvane.app/Contents/MacOS/Corvane";
    makeDirs(dir / "Corvane.app/Contents/MacOS");
    c.place(executable);
    ToolRun run = runTool("lipo", {"-archs", executable});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "fatal error: lipo: can't figure out the architecture type of: " + executable + "\n");
  }
}

TEST(Lipo, BadArguments) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-archs"}, {"-info", "/bin/true"}, {"-archs", "/bin/true", "/bin/false"}}) {
    ToolRun run = runTool("lipo", args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: lipo -archs FILE\n");
  }
}

}  // namespace
}  // namespace corvane::test
