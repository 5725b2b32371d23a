// The sample application, archives and catalogue that the build makes, and the publisher's
// make-package command that makes the archives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "platform/property_list.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// These constants are initialised in the order written, and the later ones build on sourceDir, so
// it has to stay first.
const std::string sourceDir = CORVANE_SOURCE_DIR;
const std::string sampleDir = std::string(CORVANE_BINARY_DIR) + "/sample";
const std::string toolDir = CORVANE_TEST_TOOL_DIR;
const std::string makePackage = sourceDir + "/scripts/make-package";
const std::string makeBundle = sourceDir + "/sample/make-bundle.sh";
const std::string catalogueFile = std::string(CORVANE_BINARY_DIR) + "/generated/sample-catalogue.txt";

// Makes one literal shell word of the text. Nothing is special inside single quotes except the
// quote itself, which is written by closing, escaping and reopening: a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Captured {
  int status;
  std::string output;  // stdout only; stderr goes to the test log
};

// Runs the command through the shell and reads until end of file before closing the pipe, so
// output longer than the buffer is kept whole, including any zero bytes.
Captured capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  // Death by signal is reported the way a shell does it, as 128 plus the signal number: SIGKILL,
  // 9, gives 137. It can therefore not pass for status 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

// Empty lines are dropped, so the size of the result is the number of real entries, and empty text
// gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A text value of the bundle's Info.plist, or "<absent>".
std::string infoValue(const std::string& bundle, const std::string& key) {
  const std::string path = bundle + "/Contents/Info.plist";
  return platform::PropertyList::parse(readFile(path), path).text(key).value_or("<absent>");
}

// e_machine of an ELF file in its own byte order, or -1 when the file is not ELF.
int elfMachine(const std::string& path) {
  // e_machine occupies bytes 18 and 19 of the ELF header, so the first 20 bytes are enough. A
  // shorter file yields a shorter string, which the next check rejects before any indexing.
  std::string header = readFile(path).substr(0, 20);
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // ELF is one.
  if (header.size() < 20 || header.compare(0, 4, "\x7f" "ELF") != 0) return -1;
  auto lo = static_cast<unsigned char>(header[18]), hi = static_cast<unsigned char>(header[19]);
  // Byte 5 holds the data encoding, where 2 means big-endian. For a little-endian file with bytes
  // 62 and 0, lo is 62 and hi is 0, giving 0 << 8 | 62 = 62. The casts to unsigned char above keep
  // bytes over 127, such as 183, from turning negative.
  return header[5] == 2 ? (lo << 8 | hi) : (hi << 8 | lo);
}

// Returns the tool's exit status instead of a bool, because the tests tell 0 for a valid seal from
// exactly 1 for an unsealed bundle.
int verifySeal(const std::string& bundle) {
  return shell(shellQuoted(toolDir + "/codesign") + " --verify --deep --strict " + shellQuoted(bundle));
}

struct Flavour {
  std::string archive;
  std::string executable;  // under sample/work
  std::string architecture;
  int elfMachine;
  // Zero-based position of this archive's entry in the catalogue, counted after lines() has
  // dropped empty ones.
  size_t catalogueLine;
};

// 62 and 183 are the ELF machine numbers of x86-64 and AArch64. The last field fixes the order of
// the catalogue: Intel first, then Arm.
const Flavour intel{"corvane-serato-21.8.3-intel.app.tar.gz", "x86_64-21.8.3/Corvane", "x86_64", 62, 0};
const Flavour arm{"corvane-serato-21.8.3-apple-silicon.app.tar.gz", "arm64-21.8.3/Corvane", "arm64", 183, 1};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in its
// messages. Without it, the struct would be printed as raw bytes.
void PrintTo(const Flavour& f, std::ostream* out) { *out << f.archive; }

class SampleArchive : public ::testing::TestWithParam<Flavour> {};

// Looks at the archive from outside in: the member list first, then the unpacked bundle's property
// list and seal, and last the machine type of its executable.
TEST_P(SampleArchive, HoldsOneSealedBundleAtTheTargetVersionForItsArchitecture) {
  const Flavour& f = GetParam();
  const std::string archive = sampleDir + "/packages/" + f.archive;

  Captured listing = capture("tar -tzf " + shellQuoted(archive));
  ASSERT_EQ(listing.status, 0);
  std::vector<std::string> members = lines(listing.output);
  // Has to be fatal, since front() on an empty vector is undefined.
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.front(), "Corvane.app/");
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test. A
  // member outside Corvane.app/ would land beside the bundle when unpacked.
  for (const std::string& m : members) EXPECT_EQ(m.rfind("Corvane.app/", 0), 0u) << m;

  TempDir staging;
  ASSERT_EQ(shell("tar -xzf " + shellQuoted(archive) + " -C " + shellQuoted(staging.path())), 0);
  const std::string bundle = staging / "Corvane.app";
  EXPECT_EQ(infoValue(bundle, "CFBundleShortVersionString"), targetVersion);
  EXPECT_EQ(infoValue(bundle, "CFBundleIdentifier"), corvaneID);
  EXPECT_EQ(infoValue(bundle, "CFBundleExecutable"), "Corvane");
  EXPECT_EQ(verifySeal(bundle), 0);

  const std::string executable = bundle + "/Contents/MacOS/Corvane";
  EXPECT_EQ(elfMachine(executable), f.elfMachine);
  // The tool directory may lack lipo. The ELF header check above covers the architecture in that
  // case.
  if (fs::exists(toolDir + "/lipo")) {
    Captured archs = capture(shellQuoted(toolDir + "/lipo") + " -archs " + shellQuoted(executable));
    EXPECT_EQ(archs.status, 0);
    EXPECT_EQ(archs.output, f.architecture + "\n");
  }
}

// Two fresh bundles from the same inputs, in different places and under different umasks,
// pack to the build's own archive byte for byte, and make-package prints the catalogue's line.
TEST_P(SampleArchive, IsReproducedByMakePackage) {
  const Flavour& f = GetParam();
  TempDir work;
  std::vector<std::string> packed;
  // 022 lets new files be readable by everyone and 077 by the owner alone, so the two bundles can
  // differ in their permission bits. The archives match only if those differences do not reach
  // them.
  for (const std::string umask : {"022", "077"}) {
    const std::string dir = work / ("umask-" + umask);
    const std::string bundle = dir + "/nested/Corvane.app";
    const std::string output = dir + "/" + f.archive;
    // The umask is set inside the shell that runs the script, so the test process keeps its own
    // and the other files it writes are unaffected.
    ASSERT_EQ(shell("umask " + umask + " && " + shellQuoted(makeBundle) + " " + shellQuoted(bundle) + " " +
                    targetVersion + " " + shellQuoted(corvaneID) + " " +
                    shellQuoted(sampleDir + "/work/" + f.executable)),
              0);
    Captured printed = capture("umask " + umask + " && " + shellQuoted(makePackage) + " " + shellQuoted(bundle) +
                               " " + shellQuoted(output) + " --codesign " + shellQuoted(toolDir + "/codesign"));
    ASSERT_EQ(printed.status, 0);
    std::vector<std::string> catalogue = lines(readFile(catalogueFile));
    // Guards the index below, as catalogueLine is 0 or 1.
    ASSERT_EQ(catalogue.size(), 2u);
    // lines() removed the newline, so it is put back to compare the command's complete output.
    EXPECT_EQ(printed.output, catalogue[f.catalogueLine] + "\n");
    packed.push_back(readFile(output));
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from dumping two binary archives into the test
  // log, as EXPECT_EQ would.
  EXPECT_TRUE(packed[0] == packed[1]);
  EXPECT_TRUE(packed[0] == readFile(sampleDir + "/packages/" + f.archive));
}

// GoogleTest accepts only letters, digits and underscores in these name suffixes. x86_64 and arm64
// qualify, while the archive names, with their dots and hyphens, would not.
INSTANTIATE_TEST_SUITE_P(Flavours, SampleArchive, ::testing::Values(intel, arm),
                         [](const auto& info) { return info.param.architecture; });

TEST(SampleCatalogue, NamesBothArchivesWithTheirDigestAndSize) {
  std::vector<std::string> catalogue = lines(readFile(catalogueFile));
  ASSERT_EQ(catalogue.size(), 2u);
  for (const Flavour& f : {intel, arm}) {
    const std::string archive = sampleDir + "/packages/" + f.archive;
    Captured sha = capture("sha256sum " + shellQuoted(archive));
    ASSERT_EQ(sha.status, 0);
    // A catalogue line is the file name, the digest and the size in bytes, separated by single
    // spaces. sha256sum prints 64 hex digits before the file name, so the first 64 characters are
    // the digest alone.
    EXPECT_EQ(catalogue[f.catalogueLine],
              f.archive + " " + sha.output.substr(0, 64) + " " + std::to_string(fs::file_size(archive)));
  }
}

// Each row: make-package arguments, where BUNDLE is a good unsealed bundle, OUT an archive in
// an empty folder, CODESIGN the built tool and DIR/ the row's own temp folder; and the exit
// status. No row may leave anything in the output folder.
struct BadPackageCall {
  const char* label;
  std::vector<std::string> arguments;
  int status;
  bool strayFileInBundleRoot = false;
};

TEST(MakePackage, RefusesBadCallsAndLeavesNoArchive) {
  // Rows expecting 2 are malformed command lines. Rows expecting 1 are well-formed calls in which
  // an input, the output path or the sealing is at fault.
  const BadPackageCall rows[] = {
      {"no arguments", {}, 2},
      {"output missing", {"BUNDLE", "--codesign", "CODESIGN"}, 2},
      {"three positionals", {"BUNDLE", "OUT", "extra", "--codesign", "CODESIGN"}, 2},
      {"unknown option", {"BUNDLE", "OUT", "--fast", "--codesign", "CODESIGN"}, 2},
      {"bundle missing", {"DIR/Missing.app", "OUT", "--codesign", "CODESIGN"}, 1},
      {"not named .app", {"DIR/Corvane", "OUT", "--codesign", "CODESIGN"}, 1},
      {"output folder missing", {"BUNDLE", "DIR/none/x.tar.gz", "--codesign", "CODESIGN"}, 1},
      {"output is a folder", {"BUNDLE", "DIR/out", "--codesign", "CODESIGN"}, 1},
      {"codesign missing", {"BUNDLE", "OUT", "--codesign", "DIR/no-codesign"}, 1},
      {"sealing fails", {"BUNDLE", "OUT", "--codesign", "/bin/false"}, 1},
      {"seal does not verify", {"BUNDLE", "OUT", "--codesign", "CODESIGN"}, 1, true},
  };
  // Each row gets a fresh directory and bundle, so what one call does to its bundle cannot
  // influence the next.
  for (const BadPackageCall& row : rows) {
    TempDir dir;
    makeDirs(dir / "out");
    // This folder exists so that the "not named .app" row is refused for its name and not because
    // the path is missing.
    makeDirs(dir / "Corvane");
    const std::string bundle = dir / "Corvane.app";
    ASSERT_EQ(shell(shellQuoted(makeBundle) + " " + shellQuoted(bundle) + " 21.8.3 " + shellQuoted(corvaneID) + " " +
                    shellQuoted(sampleDir + "/work/" + intel.executable)),
              0);
    // The file sits beside Contents, outside the bundle's regular layout, and is added before
    // make-package gets to seal anything.
    if (row.strayFileInBundleRoot) writeFile(bundle + "/README", "stray\n");
    std::string command = shellQuoted(makePackage);
    for (const std::string& a : row.arguments) {
      // Placeholders become real paths and other words, such as --codesign or /bin/false, pass
      // through unchanged. For "DIR/none/x.tar.gz", substr(4) leaves "none/x.tar.gz", which is
      // then joined to this row's directory.
      std::string value = a == "BUNDLE"     ? bundle
                          : a == "OUT"      ? dir / "out/x.tar.gz"
                          : a == "CODESIGN" ? toolDir + "/codesign"
                          : a.rfind("DIR/", 0) == 0 ? dir / a.substr(4)
                                                     : a;
      command += " " + shellQuoted(value);
    }
    // Error messages are expected in these rows, so they are kept out of the test log. The status
    // and the row's label are enough to place a failure.
    EXPECT_EQ(shell(command + " 2>/dev/null"), row.status) << row.label;
    EXPECT_TRUE(fs::is_empty(dir / "out")) << row.label;
  }
}

// Checks the other properties as well as the missing key, so a script that dropped more than
// CFBundleExecutable would be noticed. The executable itself is still in its usual place.
TEST(MakeBundle, WithoutExecutableKeyIsUnsealedAndLacksOnlyThatKey) {
  TempDir dir;
  const std::string bundle = dir / "Variant.app";
  ASSERT_EQ(shell(shellQuoted(makeBundle) + " --no-executable-key " + shellQuoted(bundle) + " 21.8.3.0 com.example.other " +
                  shellQuoted(sampleDir + "/work/" + arm.executable)),
            0);
  EXPECT_EQ(infoValue(bundle, "CFBundleExecutable"), "<absent>");
  EXPECT_EQ(infoValue(bundle, "CFBundleShortVersionString"), "21.8.3.0");
  EXPECT_EQ(infoValue(bundle, "CFBundleIdentifier"), "com.example.other");
  EXPECT_EQ(elfMachine(bundle + "/Contents/MacOS/Corvane"), arm.elfMachine);
  EXPECT_EQ(verifySeal(bundle), 1);
  // The bundle exists now, and is never overwritten.
  EXPECT_NE(shell(shellQuoted(makeBundle) + " " + shellQuoted(bundle) + " 21.8.3 x " + shellQuoted(bundle + "/Contents/PkgInfo") +
                  " 2>/dev/null"),
            0);
}

// SIGTERM is bit 14 of the caught-signals mask once the handler is installed.
bool catchesTerminate(pid_t pid) {
  // The mask follows the seven characters of "SigCgt:" in hexadecimal, and stoull skips the tab
  // between them. SIGTERM is 15, so the bit tested is 1 << 14, or 0x4000. If the process is gone,
  // the file does not open and the loop falls through to false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1));
  return false;
}

TEST(SampleApplication, InstalledIsSealedAt21_6AndRunsUntilTerminated) {
  const std::string bundle = sampleDir + "/Corvane.app";
  EXPECT_EQ(infoValue(bundle, "CFBundleShortVersionString"), "21.6");
  EXPECT_EQ(infoValue(bundle, "CFBundleIdentifier"), corvaneID);
  EXPECT_EQ(verifySeal(bundle), 0);

  // The installed executable runs from a copy under another identifier, so that tests running
  // beside this one never see the target application running.
  TempDir runtime;
  const std::string copy = runtime / "Check.app";
  ASSERT_EQ(shell(shellQuoted(makeBundle) + " " + shellQuoted(copy) + " 21.6 com.corvane.sample.run-check " +
                  shellQuoted(bundle + "/Contents/MacOS/Corvane")),
            0);
  const std::string executable = copy + "/Contents/MacOS/Corvane";
  // The directory also serves as XDG_RUNTIME_DIR, which must be accessible to its owner only.
  chmod(runtime.path().c_str(), 0700);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child only sets its environment and becomes the application. If execl fails, _exit leaves
  // at once, without running the test program's exit handlers or flushing its buffered output a
  // second time.
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  using clock = std::chrono::steady_clock;
  // One deadline covers both waits. If the handler takes 5 seconds to appear, about 25 remain for
  // the application to end after SIGTERM.
  auto deadline = clock::now() + std::chrono::seconds(30);
  while (!catchesTerminate(pid) && clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The handler must be in place before SIGTERM is sent. Until then the default action would kill
  // the process, and the clean exit checked at the end could not happen.
  EXPECT_TRUE(catchesTerminate(pid));
  // Running means running from inside the bundle: the running test looks at /proc/PID/exe.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::canonical(executable));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended. Its pid would mean that it quit
  // during the pause above.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the application ended by itself";

  kill(pid, SIGTERM);
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A stuck application is killed and reaped before the test fails, so no process outlives the
  // test.
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the application did not end on SIGTERM";
  }
  // Both parts matter: a process killed by the signal itself did not exit normally, and one that
  // failed while shutting down has a nonzero status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace corvane::test
