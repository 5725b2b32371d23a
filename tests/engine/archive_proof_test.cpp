// The archive a run installs is proved before anything is made of it, and what tar extracts is
// exactly what was proved. Hostile packages and earlier runs: a gzip bomb of the catalogued size
// is never inflated, wherever it comes from, and a run after it writes nothing from it. A given
// archive changed while the run goes on: the proof that decides is the one made after the
// backup, and tar is given the bytes proved or the staging fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/archive_listing.h"
#include "package/package.h"
#include "platform/process.h"
#include "primitives/tools.h"
#include "tests/engine/customer_machine.h"
#include "tests/engine/test_mount.h"
#include "tests/server/package_server.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string rejected = packageRejectedMessage;
const std::string intelName = "corvane-serato-21.8.3-intel.app.tar.gz";
constexpr int64_t margin = int64_t{1} << 29;

// The least free space seen on the volume of `path`, sampled every millisecond from its making
// to stop(): what a run wrote there and gave back before its end shows as a dip below what is
// free once it has ended.
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(std::string path)
      : path_(std::move(path)), lowest_(fs::space(path_).available), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // The lowest free space seen, the last sample taken after the run.
  uintmax_t stop() {
    thread_.request_stop();
    thread_.join();
    sample();
    return lowest_;
  }

 private:
  void sample() {
    std::error_code error;
    const uintmax_t free = fs::space(path_, error).available;
    if (!error && free < lowest_) lowest_ = free;
  }

  std::string path_;
  std::atomic<uintmax_t> lowest_;
  std::jthread thread_;
};

// Writes at `path` a gzip stream of exactly `bytes` bytes that inflates to about a thousand
// times that: members of 64 MiB of zeros each, one after another, then zero bytes up to the size
// (which gunzip, as gzip, takes after the last member).
void writeBomb(const std::string& path, int64_t bytes) {
  const std::string member = path + ".member";
  ASSERT_EQ(shell("head -c 67108864 /dev/zero | gzip -9 >" + shellQuoted(member)), 0);
  const int64_t memberBytes = static_cast<int64_t>(fs::file_size(member));
  ASSERT_GT(bytes / memberBytes, 10) << "the bomb is a few members at least";
  ASSERT_EQ(shell("for i in $(seq " + std::to_string(bytes / memberBytes) + "); do cat " + shellQuoted(member) +
                  "; done >" + shellQuoted(path) + " && truncate -s " + std::to_string(bytes) + " " +
                  shellQuoted(path)),
            0);
  fs::remove(member);
}

// Where a bomb of the catalogued size meets the run.
enum class BombFrom { earlierRun, server, given };

struct BombCase {
  const char* label;
  BombFrom from;
  std::string outcome;  // of both runs
};

void PrintTo(const BombCase& c, std::ostream* out) { *out << c.label; }

class HostilePackage : public LoopbackAuthoritySuite, public testing::WithParamInterface<BombCase> {};

// Two runs on a backup volume of 64 MiB, told it has room to spare (the --free-space seam): a
// bomb inflated there would fill it. Neither run writes anything it gives back before its end
// (no copy of the bomb, no stream inflated from it), and the second says in its log that the
// body the first left under the package's name failed where it lies.
TEST_P(HostilePackage, IsNeverInflatedAndASecondRunWritesNothingFromIt) {
  if (ranAsRootOfAMountNamespace()) return;
  const BombCase& c = GetParam();
  CustomerMachine machine;
  const TempDir work;
  // The catalogued package: a sound archive of some 1.5 MiB; the bomb has its size.
  const TestArchive genuine = makeArchive(work.path(), BundleRecipe{}, intelName,
                                          "head -c 1500000 /dev/urandom > Contents/Resources/noise.bin");
  makeDirs(work / "served");
  const std::string bomb = c.from == BombFrom::given ? work / "given.tar.gz" : work / ("served/" + intelName);
  writeBomb(bomb, genuine.bytes);
  if (HasFatalFailure()) return;

  makeDirs(machine.backupRoot);
  const TestMount volume(machine.backupRoot, tmpfsCommand(machine.backupRoot, "64m"));
  if (!volume.mounted()) GTEST_SKIP() << "the backup volume is a small tmpfs: " << volume.why();
  if (c.from == BombFrom::earlierRun) {
    makeDirs(machine.backupRoot + "/backup-EARLIER");
    fs::copy_file(bomb, machine.backupRoot + "/backup-EARLIER/" + intelName);
  }
  PackageServerOptions options;
  options.root = work / "served";
  options.mode = c.from == BombFrom::earlierRun ? "404" : "normal";
  options.certificate = loopback->certificate;
  options.key = loopback->key;
  const PackageServer server(options);
  std::vector<std::string> arguments = {"--package-name", intelName, "--package-sha", genuine.sha, "--package-bytes",
                                        std::to_string(genuine.bytes), "--free-space", "1000000000000"};
  if (c.from == BombFrom::given) {
    arguments = joined(arguments, {"--archive", bomb});
  } else {
    arguments = joined(arguments, {"--public-base", server.publicBase(), "--ca-file", authority->certificateFile()});
  }
  const std::string before = machine.snapshot();

  for (int run = 1; run <= 2; ++run) {
    const auto earlier = machine.backupDirectories();
    FreeSpaceWatch watch(machine.backupRoot);
    const DriverRun driven = machine.repair(arguments);
    const uintmax_t lowest = watch.stop();
    const uintmax_t after = fs::space(machine.backupRoot).available;
    EXPECT_EQ(driven.outcome, c.outcome) << "run " << run << "\n" << driven.output;
    EXPECT_GE(lowest + (1 << 20), after) << "run " << run << " wrote " << (after - lowest) / 1024
                                         << " KiB that it gave back before its end";
    EXPECT_EQ(machine.snapshot(), before);
    std::string own;
    for (const std::string& directory : machine.backupDirectories())
      if (std::find(earlier.begin(), earlier.end(), directory) == earlier.end()) own = directory;
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(entriesStartingWith(own, ".").empty()) << "run " << run;
    const bool candidate = c.from == BombFrom::earlierRun || (c.from == BombFrom::server && run == 2);
    const std::string log = readFile(own + "/repair.log");
    EXPECT_EQ(log.find("复用未成功：" + rejected) != std::string::npos, candidate) << "run " << run << "\n" << log;
  }
  if (c.from == BombFrom::earlierRun) {
    EXPECT_EQ(readFile(machine.backupRoot + "/backup-EARLIER/" + intelName), readFile(bomb))
        << "an earlier run's file is only read";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePackage,
                         testing::Values(BombCase{"in_an_earlier_backup", BombFrom::earlierRun,
                                                  "官网更新下载失败，请稍后重试。"},
                                         BombCase{"served", BombFrom::server, rejected},
                                         BombCase{"given", BombFrom::given, rejected}),
                         [](const testing::TestParamInfo<BombCase>& info) { return std::string(info.param.label); });

// Driver options for a backup volume with room for the backup and a package of `packageBytes`
// beyond the margin, and one byte more: no room for the package's inflated stream. The du of
// `tools` says 100 MiB of each tree.
std::vector<std::string> noRoomForTheStream(ToolDirectory& tools, int64_t packageBytes) {
  constexpr int64_t claimed = 100 << 20;
  tools.replace("du", "printf '%s\\t%s\\n' " + std::to_string(claimed / 1024) + " \"$2\"");
  return {"--free-space", std::to_string(margin + 2 * claimed + packageBytes + 1)};
}

// What the given archive (a copy of the sample package) meets during the run, from a stand-in
// of the named tool: `change` runs once, after the application's copy (ditto) or before the
// listing (tar).
struct ChangeCase {
  const char* label;
  bool corruptAtStart;   // the file is a corrupted copy when the run starts
  std::string tool;      // "ditto" or "tar"
  std::string change;    // shell: $FILE the given archive, $GOOD the package, $OTHER another
  bool roomForStream;    // the backup volume has room for the inflated stream
  std::string outcome;   // "" for success
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.label; }

class GivenArchiveChanged : public testing::TestWithParam<ChangeCase> {};

// Success installs exactly the catalogue package's own tree; a refusal leaves the application,
// its data and the folder beside it as they were. The extra file of the other bundle is never
// installed.
TEST_P(GivenArchiveChanged, InstallsOnlyTheBytesProvedAfterTheBackup) {
  const ChangeCase& c = GetParam();
  CustomerMachine machine;
  const TempDir work;
  const std::string good = sampleArchiveArguments("intel")[3];
  const std::string file = work / intelName;
  fs::copy_file(good, file);
  if (c.corruptAtStart) {
    std::string bytes = readFile(file);
    bytes[bytes.size() / 2] ^= 0x01;
    writeFile(file, bytes);
  }
  // Another 21.8.3 bundle, sealed again with one file more than the package's.
  makeDirs(work / "other");
  const std::string codesign = ToolDirectory().real("codesign");
  const TestArchive other =
      makeArchive(work / "other", BundleRecipe{}, intelName,
                  "echo extra > Contents/Resources/extra.txt && " + shellQuoted(codesign) +
                      " --sign - --force --deep \"$PWD\"");

  ToolDirectory tools;
  const std::string places = machine.shellPlaces() + "FILE=" + shellQuoted(file) + "\nGOOD=" + shellQuoted(good) +
                             "\nOTHER=" + shellQuoted(other.path) + "\n";
  if (c.tool == "ditto") {
    tools.replace("ditto", places + "\"$REAL\" \"$@\" || exit $?\nif [ \"$1\" = \"$APP\" ]; then " + c.change +
                               "; fi");
  } else {
    tools.replace("tar", places + "if [ \"$CALLS\" = 1 ]; then " + c.change + "; fi\nexec \"$REAL\" \"$@\"");
  }
  std::vector<std::string> arguments = joined({"--package", "intel", "--archive", file}, tools.arguments());
  if (c.roomForStream) {
    arguments = joined(arguments, {"--free-space", "1000000000000"});
  } else {
    arguments = joined(arguments, noRoomForTheStream(tools, Package::intel().bytes));
  }
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(arguments);

  if (!c.outcome.empty()) {
    EXPECT_EQ(run.outcome, c.outcome) << run.output;
    EXPECT_EQ(machine.snapshot(), before);
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string unpacked = work / "unpacked";
  makeDirs(unpacked);
  const platform::ProcessOutput extracted = platform::runProcess(
      Tools::installed().tar, gnuTar().extractionArguments(good, unpacked, Tools::installed().gunzip));
  ASSERT_EQ(extracted.status, 0) << extracted.bytes;
  EXPECT_EQ(treeSnapshot(machine.application), treeSnapshot(unpacked + "/Corvane.app"));
  EXPECT_FALSE(fs::exists(machine.application + "/Contents/Resources/extra.txt"));
}

const std::string replaceByOther = "cp \"$OTHER\" \"$FILE.new\" && mv \"$FILE.new\" \"$FILE\"";

INSTANTIATE_TEST_SUITE_P(
    Table, GivenArchiveChanged,
    testing::Values(
        ChangeCase{"replaced_while_backing_up_no_room_for_the_stream", false, "ditto", replaceByOther, false,
                   rejected},
        ChangeCase{"replaced_while_backing_up_with_room_for_the_stream", false, "ditto", replaceByOther, true,
                   rejected},
        // The size kept: only reading every byte again after the backup finds the change.
        ChangeCase{"written_in_place_while_backing_up", false, "ditto",
                   "printf x | dd of=\"$FILE\" bs=1 seek=100 conv=notrunc 2>/dev/null", true, rejected},
        ChangeCase{"corrupted_at_the_start_then_the_package_from_the_applications_copy_on", true, "ditto",
                   "cp \"$GOOD\" \"$FILE.new\" && mv \"$FILE.new\" \"$FILE\"", true, ""},
        ChangeCase{"replaced_at_its_path_once_proved", false, "tar", replaceByOther, false, ""},
        ChangeCase{"written_in_place_once_proved", false, "tar", "cat \"$OTHER\" > \"$FILE\"", false, rejected}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.label); });

// tar fed from the held archive may stop reading long before its end: the feed, blocked on a
// full socket, is released, and the run ends with tar's own failure instead of waiting.
TEST(GivenArchiveFed, TarThatStopsReadingEndsTheRunWithItsFailure) {
  CustomerMachine machine;
  const TempDir work;
  // Far more than a socket holds unread.
  const TestArchive archive = makeArchive(work.path(), BundleRecipe{}, intelName,
                                          "head -c 8000000 /dev/urandom > Contents/Resources/noise.bin");
  ToolDirectory tools;
  tools.replace("tar", "exit 2");
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(
      joined(joined(archive.arguments(), tools.arguments()), noRoomForTheStream(tools, archive.bytes)));
  EXPECT_EQ(run.outcome, "操作失败：tar（2）") << run.output;
  EXPECT_EQ(machine.snapshot(), before);
}

}  // namespace
}  // namespace corvane::test
