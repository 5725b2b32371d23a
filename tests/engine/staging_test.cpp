// The archive and the staged bundle: verification against the package, the listing checks,
// and the bundle's identity, version, seal and architecture. After every failure the installed
// application and the data directory are exactly as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "common/settings.h"
#include "common/system_error.h"
#include "common/repair_error.h"
#include "engine/archive_listing.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "primitives/inventory.h"
#include "primitives/tools.h"
#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

const std::string intelName = "corvane-serato-21.8.3-intel.app.tar.gz";
const std::string armName = "corvane-serato-21.8.3-apple-silicon.app.tar.gz";

// An archive holding exactly `members` (names ending in "/" are directories), written with
// Python's tarfile, which stores any name as given.
TestArchive archiveWithMembers(const std::string& directory, const std::vector<std::string>& members) {
  const std::string path = directory + "/" + intelName;
  std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    for name in sys.argv[2:]:\n"
      "        info = tarfile.TarInfo(name)\n"
      "        if name.endswith('/'):\n"
      "            info.type = tarfile.DIRTYPE\n"
      "            t.addfile(info)\n"
      "        else:\n"
      "            info.size = 1\n"
      "            t.addfile(info, io.BytesIO(b'x'))\n";
  writeFile(directory + "/pack.py", script);
  std::string command = "python3 " + shellQuoted(directory + "/pack.py") + " " + shellQuoted(path);
  for (const std::string& m : members) command += " " + shellQuoted(m);
  EXPECT_EQ(shell(command), 0);
  return describeArchive(path, intelName);
}

struct ArchiveCase {
  const char* label;
  std::function<TestArchive(const std::string& directory)> make;
  std::string expected;  // the failure; "{staging}" stands for the run's staging directory
  bool staged;           // whether a staging directory was made before the failure
  std::string tar = "";  // when not empty, the body of a tar stand-in; the machine's places are set
  // What the staging directory holds afterwards, where the case says.
  std::optional<std::vector<std::string>> stagingEntries = std::nullopt;
  std::string undo = "";  // shell command that takes back what the stand-in did; the places are set
};

void PrintTo(const ArchiveCase& c, std::ostream* out) { *out << c.label; }

class BadArchive : public testing::TestWithParam<ArchiveCase> {};

TEST_P(BadArchive, FailsWithItsSentenceAndChangesNothing) {
  const ArchiveCase& c = GetParam();
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive = c.make(work.path());
  const std::string archiveBefore = treeSnapshot(archive.path);
  const std::string before = machine.snapshot();

  ToolDirectory tools;
  if (!c.tar.empty()) tools.replace("tar", machine.shellPlaces() + c.tar);
  const DriverRun run = machine.repair(joined(archive.arguments(), tools.arguments()));
  if (!c.undo.empty()) {
    ASSERT_EQ(shell(machine.shellPlaces() + c.undo), 0);
  }
  const std::vector<std::string> staging = machine.stagingDirectories();
  // The staging directory is named by the run identifier, which also names the backup directory.
  std::string expected = c.expected;
  const auto backups = machine.backupDirectories();
  if (const std::size_t at = expected.find("{staging}"); at != std::string::npos && backups.size() == 1)
    expected.replace(at, 9, fs::path(machine.application).parent_path().string() + "/.corvane-upgrade-" +
                                fs::path(backups.front()).filename().string().substr(7));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, expected) << run.output;
  EXPECT_EQ(run.statuses.size(), 2u) << "no status of its own";
  EXPECT_EQ(machine.snapshot(), before);
  ASSERT_EQ(staging.size(), c.staged ? 1u : 0u);
  if (c.stagingEntries) {
    EXPECT_EQ(entryNames(staging.front()), *c.stagingEntries);
  }
  EXPECT_EQ(treeSnapshot(archive.path), archiveBefore) << "the given archive stays where it lies";
}

BundleRecipe bundle(std::function<void(BundleRecipe&)> change = {}) {
  BundleRecipe recipe;
  if (change) change(recipe);
  return recipe;
}

const std::string pathRejected = "更新包路径校验失败。";
const std::string structureRejected = "更新包应用结构无效。";
const std::string chipMismatch = "更新包芯片类型不匹配。";
const std::string tarFailed = "操作失败：tar（2）";

// The sealed bundle's archive with its bytes changed by `damage`, and described as it then is:
// the package names the damaged archive, so that only reading it can find the fault.
TestArchive damagedArchive(const std::string& directory, const std::function<void(std::string& bytes)>& damage) {
  const TestArchive archive = makeArchive(directory, bundle());
  std::string bytes = readFile(archive.path);
  damage(bytes);
  writeFile(archive.path, bytes);
  return describeArchive(archive.path, archive.name);
}

const std::vector<ArchiveCase> listingCases = {
        ArchiveCase{"absolute_member", [](const std::string& d) { return archiveWithMembers(d, {"X.app/", "/X.app/a"}); },
                    pathRejected, false},
        ArchiveCase{"climbs_out", [](const std::string& d) {
                      return archiveWithMembers(d, {"X.app/", "X.app/Contents/", "X.app/Contents/../../b"});
                    }, pathRejected, false},
        ArchiveCase{"dot_top_level", [](const std::string& d) {
                      return archiveWithMembers(d, {"./X.app/", "./X.app/Contents/", "./X.app/Contents/Info.plist"});
                    }, structureRejected, false},
        ArchiveCase{"two_bundles", [](const std::string& d) { return archiveWithMembers(d, {"X.app/", "Y.app/"}); },
                    structureRejected, false},
        ArchiveCase{"loose_file", [](const std::string& d) { return archiveWithMembers(d, {"X.app/", "X.app/a", "README"}); },
                    structureRejected, false},
        // Installed, it could be named in no record: refused before anything is extracted.
        ArchiveCase{"bundle_name_not_utf8", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.name = "Corvane\xFF.app"; }));
                    }, pathRejected, false},
        ArchiveCase{"upper_case_suffix", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.name = "Corvane.APP"; }));
                    }, structureRejected, false},
        ArchiveCase{"not_gzip", [](const std::string& d) {
                      writeFile(d + "/" + intelName, "plain text, not an archive");
                      return describeArchive(d + "/" + intelName, intelName);
                    }, tarFailed, false},
        // A compressed stream that is not whole fails the listing, whatever tar could read of it.
        ArchiveCase{"empty_archive", [](const std::string& d) {
                      return damagedArchive(d, [](std::string& bytes) { bytes.clear(); });
                    }, tarFailed, false},
        ArchiveCase{"cut_short", [](const std::string& d) {
                      return damagedArchive(d, [](std::string& bytes) { bytes.resize(bytes.size() / 2); });
                    }, tarFailed, false},
        ArchiveCase{"cut_in_the_trailer", [](const std::string& d) {
                      return damagedArchive(d, [](std::string& bytes) { bytes.resize(bytes.size() - 4); });
                    }, tarFailed, false},
        ArchiveCase{"corrupted_byte", [](const std::string& d) {
                      return damagedArchive(d, [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x55; });
                    }, tarFailed, false},
        ArchiveCase{"trailing_garbage", [](const std::string& d) {
                      return damagedArchive(d, [](std::string& bytes) { bytes += "garbage"; });
                    }, tarFailed, false}};

INSTANTIATE_TEST_SUITE_P(Listing, BadArchive, testing::ValuesIn(listingCases),
                         [](const testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.label); });

const std::vector<ArchiveCase> stagedBundleCases = {
        ArchiveCase{"other_application", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.identifier = "com.example.other"; }));
                    }, "请选择Corvane字幕便携版应用。", true},
        // The staged bundle's Info.plist, altered after sealing (the seal is checked after it).
        ArchiveCase{"info_missing", [](const std::string& d) {
                      return makeArchive(d, bundle(), intelName, "rm Contents/Info.plist");
                    }, "无法读取“{staging}/Corvane.app/Contents/Info.plist”：文件或文件夹不存在。", true, "",
                    std::vector<std::string>{"Corvane.app"}},
        ArchiveCase{"info_not_a_property_list", [](const std::string& d) {
                      return makeArchive(d, bundle(), intelName, "echo 21.8.3 > Contents/Info.plist");
                    }, "无法解析属性列表“{staging}/Corvane.app/Contents/Info.plist”：文件内容不是有效的属性列表。", true},
        ArchiveCase{"info_not_a_dictionary", [](const std::string& d) {
                      return makeArchive(d, bundle(), intelName,
                                         "echo '<plist version=\"1.0\"><array/></plist>' > Contents/Info.plist");
                    }, "无法读取Corvane应用信息。", true},
        ArchiveCase{"four_part_version", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.version = "21.8.3.0"; }));
                    }, "更新包版本不匹配。", true},
        ArchiveCase{"version_with_blank", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.version = "21.8.3 "; }));
                    }, "更新包版本不匹配。", true},
        ArchiveCase{"unsealed", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.sealed = false; }));
                    }, "操作失败：codesign（1）", true},
        ArchiveCase{"altered_after_sealing", [](const std::string& d) {
                      return makeArchive(d, bundle(), intelName, "echo changed >> Contents/Resources/overlay.bin");
                    }, "操作失败：codesign（1）", true},
        // The main executable must be one the launch would start: named, and in Contents/MacOS.
        ArchiveCase{"no_executable_key", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.executableKey = false; }));
                    }, structureRejected, true},
        // Names the right executable, for the right processor, by a way out of Contents/MacOS
        // and back; sealed after the change.
        ArchiveCase{"executable_named_by_a_path", [](const std::string& d) {
                      std::string rename = "sed -i '/CFBundleExecutable/{n;s|Corvane|../MacOS/Corvane|}' Contents/Info.plist && ";
                      rename.append(shellQuoted(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign"))
                          .append(" --sign - --force --deep . && grep -q '>../MacOS/Corvane<' Contents/Info.plist");
                      return makeArchive(d, bundle(), intelName, rename);
                    }, structureRejected, true},
        ArchiveCase{"universal_for_intel", [](const std::string& d) {
                      writeUniversalExecutable(d + "/universal");
                      return makeArchive(d, bundle([&](BundleRecipe& s) { s.executable = d + "/universal"; }));
                    }, chipMismatch, true},
        ArchiveCase{"universal_for_arm", [](const std::string& d) {
                      writeUniversalExecutable(d + "/universal");
                      return makeArchive(d, bundle([&](BundleRecipe& s) { s.executable = d + "/universal"; }), armName);
                    }, chipMismatch, true},
        ArchiveCase{"arm_executable_for_intel", [](const std::string& d) {
                      return makeArchive(d, bundle([](BundleRecipe& s) { s.executable = sampleExecutable("arm64"); }));
                    }, chipMismatch, true},
        ArchiveCase{"intel_executable_for_arm", [](const std::string& d) {
                      return makeArchive(d, bundle(), armName);
                    }, chipMismatch, true}};

INSTANTIATE_TEST_SUITE_P(StagedBundle, BadArchive, testing::ValuesIn(stagedBundleCases),
                         [](const testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.label); });

// The listing passes; what goes wrong is the staging directory or the extraction, made so by a
// tar stand-in keyed on its operation ("-tvf" lists, "-xf" extracts into "$4").
INSTANTIATE_TEST_SUITE_P(
    Unpacking, BadArchive,
    testing::Values(
        // Something else made a directory of the run's staging name (the backup directory's
        // identifier) while the archive was listed: it is not reused, and stays as it was made.
        ArchiveCase{"staging_directory_exists", [](const std::string& d) { return makeArchive(d, bundle()); },
                    "无法创建文件夹“{staging}”：同名的文件或文件夹已存在。", true,
                    "case \"$1\" in -t*) for b in \"$ROOT\"/backup-*; do mkdir \"$APPS/.corvane-upgrade-${b##*/backup-}\"; done;; esac\n"
                    "exec \"$REAL\" \"$@\"",
                    std::vector<std::string>{}},
        // The folder that holds the application became a file while the archive was listed.
        ArchiveCase{"staging_directory_cannot_be_created", [](const std::string& d) { return makeArchive(d, bundle()); },
                    "无法创建文件夹“{staging}”：路径中的某一项不是文件夹。", false,
                    "case \"$1\" in -t*) mv \"$APPS\" \"$APPS.moved\" && touch \"$APPS\";; esac\nexec \"$REAL\" \"$@\"",
                    std::nullopt, "rm \"$APPS\" && mv \"$APPS.moved\" \"$APPS\""},
        // tar fails after extracting part of the bundle: what it extracted stays.
        ArchiveCase{"extraction_fails", [](const std::string& d) { return makeArchive(d, bundle()); },
                    "操作失败：tar（2）", true,
                    "case \"$1\" in -x*) \"$REAL\" \"$@\" && rm -r \"$4/Corvane.app/Contents/MacOS\"; exit 2;; esac\n"
                    "exec \"$REAL\" \"$@\"",
                    std::vector<std::string>{"Corvane.app"}}),
    [](const testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.label); });

// One member of a packed archive: a whole tree under `name`, or a single entry of `type`
// ("dir", "file", "link", "hard", "chr", "blk", "fifo").
struct Member {
  std::string name;
  std::string type = "tree";
  std::string from;  // tree: the directory packed; link and hard: the target
  int mode = 0644;
  int uid = -1;      // tree: the owner recorded for every entry, else the packer's own
};

Member entry(const std::string& name, const std::string& type, int mode = 0644) { return {name, type, "", mode, -1}; }
Member link(const std::string& name, const std::string& target) { return {name, "link", target, 0777, -1}; }

// An archive of `members` in order, written with Python's tarfile, which stores any name, type,
// mode and owner as given.
TestArchive packed(const std::string& directory, const std::vector<Member>& members,
                   const std::string& name = intelName) {
  const std::string path = directory + "/" + name;
  writeFile(directory + "/pack-members.py",
            "import io, sys, tarfile\n"
            "kinds = {'dir': tarfile.DIRTYPE, 'file': tarfile.REGTYPE, 'link': tarfile.SYMTYPE,\n"
            "         'hard': tarfile.LNKTYPE, 'chr': tarfile.CHRTYPE, 'blk': tarfile.BLKTYPE,\n"
            "         'fifo': tarfile.FIFOTYPE}\n"
            "args = sys.argv[2:]\n"
            "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
            "    for i in range(0, len(args), 5):\n"
            "        name, kind, source, mode, uid = args[i:i + 5]\n"
            "        if kind == 'tree':\n"
            "            def owned(info, uid=int(uid)):\n"
            "                if uid >= 0: info.uid = info.gid = uid; info.uname = info.gname = ''\n"
            "                return info\n"
            "            t.add(source, arcname=name, filter=owned)\n"
            "            continue\n"
            "        info = tarfile.TarInfo(name)\n"
            "        info.type, info.mode, info.linkname = kinds[kind], int(mode), source\n"
            "        data = b'x' if kind == 'file' else b''\n"
            "        info.size = len(data)\n"
            "        t.addfile(info, io.BytesIO(data))\n");
  std::string command = "python3 " + shellQuoted(directory + "/pack-members.py") + " " + shellQuoted(path);
  for (const Member& m : members)
    for (const std::string& field : {m.name, m.type, m.from, std::to_string(m.mode), std::to_string(m.uid)})
      command += " " + shellQuoted(field);
  EXPECT_EQ(shell(command), 0) << command;
  return describeArchive(path, name);
}

// A sealed 21.8.3 bundle made in `directory`, whole under `name`, followed by `more`.
TestArchive sealedWith(const std::string& directory, const std::vector<Member>& more, int uid = -1) {
  const std::string bundle = directory + "/bundles/Corvane.app";
  makeBundle(bundle, BundleRecipe());
  std::vector<Member> members = {Member{"Corvane.app", "tree", bundle, 0, uid}};
  members.insert(members.end(), more.begin(), more.end());
  return packed(directory, members);
}

// Members the bundle may not hold, each refused from the listing before anything is extracted;
// unrefused, they were extracted as given (as root too, with the archive's owner and mode bits).
const std::vector<ArchiveCase> memberKindCases = {
        ArchiveCase{"character_device", [](const std::string& d) {
                      return sealedWith(d, {entry("Corvane.app/Contents/null", "chr", 0666)});
                    }, structureRejected, false},
        ArchiveCase{"block_device", [](const std::string& d) {
                      return sealedWith(d, {entry("Corvane.app/Contents/disk", "blk", 0600)});
                    }, structureRejected, false},
        ArchiveCase{"fifo", [](const std::string& d) {
                      return sealedWith(d, {entry("Corvane.app/Contents/pipe", "fifo")});
                    }, structureRejected, false},
        ArchiveCase{"setuid_file", [](const std::string& d) {
                      return sealedWith(d, {entry("Corvane.app/Contents/MacOS/helper", "file", 04777)});
                    }, structureRejected, false},
        ArchiveCase{"setgid_directory", [](const std::string& d) {
                      return sealedWith(d, {entry("Corvane.app/Contents/shared", "dir", 02755)});
                    }, structureRejected, false},
        ArchiveCase{"world_writable_file", [](const std::string& d) {
                      return sealedWith(d, {entry("Corvane.app/Contents/open.txt", "file", 0666)});
                    }, structureRejected, false},
        // The bundle itself is a link to a sealed 21.8.3 elsewhere: the application would become
        // that link.
        ArchiveCase{"bundle_is_a_link", [](const std::string& d) {
                      makeBundle(d + "/elsewhere/Valid.app", BundleRecipe());
                      return packed(d, {link("Corvane.app", d + "/elsewhere/Valid.app")});
                    }, structureRejected, false},
        ArchiveCase{"bundle_is_a_file", [](const std::string& d) {
                      return packed(d, {entry("Corvane.app", "file")});
                    }, structureRejected, false},
        // A member placed beneath a link of the same archive would be written wherever the link
        // points.
        ArchiveCase{"member_beneath_a_link", [](const std::string& d) {
                      return sealedWith(d, {link("Corvane.app/d", "Contents"),
                                            entry("Corvane.app/d/extra", "file")});
                    }, structureRejected, false}};

INSTANTIATE_TEST_SUITE_P(MemberKinds, BadArchive, testing::ValuesIn(memberKindCases),
                         [](const testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.label); });

// The caller's environment reaches neither tar nor any other tool.
struct EnvironmentCase {
  const char* label;
  std::vector<std::string> environment;
  // Makes the archive; `outside` is an empty directory that must stay empty.
  std::function<TestArchive(const std::string& directory, const CustomerMachine& machine, const std::string& outside)>
      make;
  std::string expected;  // the failure, or "" for a successful run
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.label; }

class HostileEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(HostileEnvironment, ChangesNothingTheToolsDo) {
  const EnvironmentCase& c = GetParam();
  CustomerMachine machine;
  TempDir work;
  const std::string outside = work / "outside";
  makeDirs(outside);
  const TestArchive archive = c.make(work / "archive", machine, outside);
  const std::string homeBefore = treeSnapshot(machine.home);

  const DriverRun run = repairWithEnvironment(machine, c.environment, archive.arguments());
  EXPECT_TRUE(entryNames(outside).empty()) << "written through a link";
  if (c.expected.empty()) {
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.statuses, successStatuses());
    EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
    return;
  }
  EXPECT_EQ(run.outcome, c.expected) << run.output;
  // Beyond the backup, the home is what it was: the application, the data and every other place.
  EXPECT_EQ(treeSnapshot(machine.home, {machine.backupRoot}), homeBefore);
  EXPECT_TRUE(machine.stagingDirectories().empty());
}

const std::vector<std::string> absoluteNames = {"TAR_OPTIONS=--absolute-names"};

const std::vector<EnvironmentCase> environmentCases = {
        EnvironmentCase{"link_into_the_data", absoluteNames,
                        [](const std::string& d, const CustomerMachine&, const std::string&) {
                          return sealedWith(d, {link("Corvane.app/d", "../../../Library/Application Support/" + corvaneID),
                                                entry("Corvane.app/d/accounts/main.json", "file")});
                        }, structureRejected},
        EnvironmentCase{"absolute_link_out_of_the_home", absoluteNames,
                        [](const std::string& d, const CustomerMachine&, const std::string& outside) {
                          return sealedWith(d, {link("Corvane.app/d", outside),
                                                entry("Corvane.app/d/planted", "file")});
                        }, structureRejected},
        // tar resolves "." segments as it writes: the member lies beneath the link all the same.
        EnvironmentCase{"dot_segment_beneath_an_absolute_link", {},
                        [](const std::string& d, const CustomerMachine&, const std::string& outside) {
                          return sealedWith(d, {link("Corvane.app/Contents/Resources/current", outside),
                                                entry("Corvane.app/Contents/Resources/./current/smuggled", "file")});
                        }, structureRejected},
        // A hard link through the link would make a file of the customer's data part of the bundle.
        EnvironmentCase{"hard_link_through_a_link_into_the_data", {},
                        [](const std::string& d, const CustomerMachine&, const std::string&) {
                          return sealedWith(d, {link("Corvane.app/d", "../../../Library/Application Support/" + corvaneID),
                                                Member{"Corvane.app/Contents/settings", "hard",
                                                       "Corvane.app/./d/settings/preferences.plist", 0644, -1}});
                        }, structureRejected},
        EnvironmentCase{"tar_options_ignored", {"TAR_OPTIONS=--strip-components=1", "GZIP=-S .none"},
                        [](const std::string& d, const CustomerMachine&, const std::string&) {
                          return makeArchive(d, BundleRecipe());
                        }, ""},
        // GNU tar lists a name outside the locale's character set escaped: the bundle is found
        // by its real name only when tar runs in a UTF-8 locale, whatever the caller's.
        EnvironmentCase{"c_locale_chinese_bundle", {"LC_ALL=C", "LANG=C", "PATH=/nonexistent"},
                        [](const std::string& d, const CustomerMachine&, const std::string&) {
                          return makeArchive(d, bundle([](BundleRecipe& s) { s.name = "字幕.app"; }));
                        }, ""}};

INSTANTIATE_TEST_SUITE_P(Table, HostileEnvironment, testing::ValuesIn(environmentCases),
                         [](const testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.label); });

// As root, tar keeps the archive's owners unless told otherwise: the installed bundle would
// belong to whichever account has the archive's user ID.
TEST(Extraction, InstalledBundleBelongsToTheRunningUserNotTheArchivesOwner) {
  if (!runningAsRoot()) GTEST_SKIP() << "only root's extraction can keep the archive's owners";
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive = sealedWith(work.path(), {}, /*uid=*/4242);
  const DriverRun run = machine.repair(archive.arguments());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> foreign;
  for (const auto& entry : fs::recursive_directory_iterator(machine.application)) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    if (status.st_uid != ::getuid() || status.st_gid != ::getgid()) foreign.push_back(entry.path().string());
  }
  EXPECT_EQ(foreign, std::vector<std::string>{});
}

// What tar left is looked at before it is read: a staged bundle that is a link (here put there
// by a tar that swaps the unpacked bundle for a link to it) is refused, never installed.
TEST(Extraction, StagedBundleThatIsALinkIsRefused) {
  CustomerMachine machine;
  TempDir work;
  ToolDirectory tools;
  tools.replace("tar", "\"$REAL\" \"$@\" || exit $?\n"
                       "case \"$1\" in -x*) mv \"$4/Corvane.app\" \"$4/real.app\" && ln -s real.app \"$4/Corvane.app\";; esac");
  const TestArchive archive = makeArchive(work.path(), BundleRecipe());
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(joined(archive.arguments(), tools.arguments()));
  EXPECT_EQ(run.outcome, structureRejected) << run.output;
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_EQ(platform::kindOf(machine.application), platform::FileKind::directory);
}

// The unpacked bundle needs room on the application's volume beyond the same 512 MiB margin the
// backup keeps, counted from the archive's own listing before anything is extracted.
TEST(Extraction, ApplicationVolumeWithoutRoomForTheUnpackedBundleRefusesBeforeExtracting) {
  const std::vector<std::string> freeSpace = {"--free-space", std::to_string((int64_t{512} << 20) + (16 << 20))};
  {
    CustomerMachine machine;
    const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), freeSpace));
    EXPECT_EQ(run.exitCode, 0) << "the sample bundle fits in 16 MiB beyond the margin: " << run.output;
  }
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive = makeArchive(work.path(), BundleRecipe(), intelName,
                                          "head -c 33554432 /dev/zero > Contents/Resources/large.bin");
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(joined(archive.arguments(), freeSpace));
  EXPECT_EQ(run.outcome, "应用所在磁盘空间不足，无法解压更新包；请释放空间后重试。") << run.output;
  EXPECT_EQ(run.statuses.size(), 2u);
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_TRUE(machine.stagingDirectories().empty()) << "refused before the staging directory is made";
}

TEST(Package, ArchiveThatIsNotTheCataloguedOneIsRejectedBeforeListing) {
  CustomerMachine machine;
  TempDir work;
  TestArchive archive = makeArchive(work.path(), BundleRecipe());
  archive.sha = std::string(64, '0');
  const std::string before = machine.snapshot();
  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.outcome, "更新包校验失败，旧版及数据未改动。");
  EXPECT_TRUE(machine.stagingDirectories().empty());
  EXPECT_EQ(machine.snapshot(), before);
}

TEST(Package, MissingArchiveFailsWithTheFileSystemsError) {
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive = makeArchive(work.path(), BundleRecipe());
  fs::remove(archive.path);
  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, "无法读取属性“" + archive.path + "”：文件或文件夹不存在。");
}

// An arm64 bundle passes for the package whose name says apple-silicon, whatever the machine.
TEST(Package, ArmBundlePassesForTheAppleSiliconPackage) {
  CustomerMachine machine;
  TempDir work;
  const TestArchive archive =
      makeArchive(work.path(), bundle([](BundleRecipe& s) { s.executable = sampleExecutable("arm64"); }), armName);
  const DriverRun run = machine.repair(archive.arguments());
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

// tar reads the archive through the build's gunzip; before, it read it through gzip -d. Every
// archive the cases above make, the sample packages and a few more are listed and extracted
// through both, with the repair's own arguments: the same statuses and listing, the same tree
// (kinds, modes, link targets, times and contents, and the inventory's manifest). A stream that
// is not whole fails both readings through both, whatever tar could make of part of it.
struct DecompressionCase {
  std::string label;
  std::function<TestArchive(const std::string& directory)> make;
  bool whole = true;
};

void PrintTo(const DecompressionCase& c, std::ostream* out) { *out << c.label; }

// What tar made of one archive read through one decompressor.
struct TarReading {
  int listed = -1;
  std::string listing;
  int extracted = -1;
  std::string extractionOutput;
  std::string tree;
  std::string manifest;  // or the inventory's failure
};

// Lists `archive` and extracts it into `work`/a/b/c/unpacked, deep enough that whatever a link
// of the test archives reaches with "../" lies in `work` too, then moves `work`/a to
// `work`/`name`: every reading extracts to the same path.
// With `input` (a plain tar stream), tar reads that on its stdin ("-" for `archive`, no
// decompressor), as a run does with the stream it decompressed while proving the archive.
TarReading readThrough(const std::string& archive, const std::string& decompressor, const std::string& work,
                       const std::string& name, platform::ScratchFile* input = nullptr) {
  const std::string tar = Tools::installed().tar;
  const std::string into = work + "/a/b/c/unpacked";
  makeDirs(into);
  TarReading reading;
  const auto stdinOf = [input] {
    if (!input) return -1;
    input->rewind();
    return input->descriptor();
  };
  const platform::ProcessOutput listed =
      platform::runProcess(tar, gnuTar().listingArguments(archive, decompressor), stdinOf());
  reading.listed = listed.status;
  reading.listing = listed.bytes;
  const platform::ProcessOutput extracted =
      platform::runProcess(tar, gnuTar().extractionArguments(archive, into, decompressor), stdinOf());
  reading.extracted = extracted.status;
  reading.extractionOutput = extracted.bytes;
  reading.tree = treeSnapshot(into);
  try {
    for (const auto& [path, text] : inventory(into)) reading.manifest += path + " " + text + "\n";
  } catch (const std::exception& error) {
    reading.manifest = error.what();
  }
  fs::rename(work + "/a", work + "/" + name);
  return reading;
}

class Decompression : public testing::TestWithParam<DecompressionCase> {};

TEST_P(Decompression, GunzipReadsEveryArchiveAsGzipDid) {
  const DecompressionCase& c = GetParam();
  TempDir work;
  makeDirs(work / "archive");
  const TestArchive archive = c.make(work / "archive");
  const TarReading fast = readThrough(archive.path, Tools::installed().gunzip, work.path(), "fast");
  const TarReading old = readThrough(archive.path, "/usr/bin/gzip", work.path(), "old");
  // The stream decompressed from the descriptor that proved the archive, which a run reads on
  // tar's stdin when it is whole; when it is not, the run reads the archive through gunzip.
  platform::ScratchFile stream(work.path());
  const Package package{archive.name, archive.sha, archive.bytes};
  const std::unique_ptr<platform::ReadableFile> file = openVerifiedPackage(package, archive.path);
  const std::exception_ptr unfinished = decompressVerifiedPackage(
      package, *file, [&](const uint8_t* data, std::size_t size) { stream.write(data, size); });
  std::optional<TarReading> proved;
  if (!unfinished) proved = readThrough("-", "", work.path(), "proved", &stream);
  if (!c.whole) {
    EXPECT_NE(fast.listed, 0) << fast.listing;
    EXPECT_NE(old.listed, 0) << old.listing;
    EXPECT_NE(fast.extracted, 0) << fast.extractionOutput;
    EXPECT_NE(old.extracted, 0) << old.extractionOutput;
    if (proved) {
      EXPECT_NE(proved->listed, 0) << proved->listing;
      EXPECT_NE(proved->extracted, 0) << proved->extractionOutput;
    }
    return;
  }
  EXPECT_FALSE(unfinished) << operatorText(unfinished);
  ASSERT_TRUE(proved.has_value());
  for (const TarReading* reading : {&fast, static_cast<const TarReading*>(&*proved)}) {
    EXPECT_EQ(reading->listed, old.listed);
    EXPECT_FALSE(reading->listing.empty());
    EXPECT_EQ(reading->listing, old.listing);
    EXPECT_EQ(reading->extracted, old.extracted);
    EXPECT_EQ(reading->extractionOutput, old.extractionOutput);
    EXPECT_EQ(reading->tree, old.tree);
    EXPECT_EQ(reading->manifest, old.manifest);
  }
}

std::vector<DecompressionCase> decompressionCases() {
  std::vector<DecompressionCase> cases;
  for (const std::vector<ArchiveCase>* table : {&listingCases, &stagedBundleCases, &memberKindCases})
    for (const ArchiveCase& c : *table) cases.push_back({c.label, c.make, c.expected != tarFailed});
  for (const EnvironmentCase& c : environmentCases)
    cases.push_back({std::string("environment_") + c.label, [make = c.make](const std::string& d) {
                       const CustomerMachine machine;
                       makeDirs(d + "/outside");
                       return make(d, machine, d + "/outside");
                     }});
  for (const std::string family : {"intel", "arm"})
    cases.push_back({"sample_" + family, [family](const std::string&) {
                       const std::string path = sampleArchiveArguments(family)[3];
                       return describeArchive(path, fs::path(path).filename().string());
                     }});
  // Names tar quotes or stores in extra headers, and links of both kinds.
  cases.push_back({"names_and_links", [](const std::string& d) {
                     const std::string deep = "Corvane.app/" + std::string(120, 'd');
                     return packed(d, {entry("Corvane.app", "dir", 0755),
                                       entry("Corvane.app/名 \"引号\" \\ 反斜杠\t制表", "file"),
                                       entry("Corvane.app/new\nline", "file", 0600),
                                       entry("Corvane.app/\xff\xfe", "file", 0755),
                                       entry(deep, "dir", 0750), entry(deep + "/" + std::string(120, 'f'), "file"),
                                       entry("Corvane.app/sticky", "dir", 01755),
                                       Member{"Corvane.app/hard", "hard", "Corvane.app/new\nline", 0600, -1},
                                       link("Corvane.app/up", "../../elsewhere")});
                   }});
  // The tar stream compressed in two gzip members, one after the other.
  cases.push_back({"two_gzip_members", [](const std::string& d) {
                     const TestArchive whole = makeArchive(d, bundle());
                     const std::string tar = shellQuoted(d + "/whole.tar"), path = shellQuoted(whole.path);
                     EXPECT_EQ(shell("gzip -dc " + path + " >" + tar + " && half=$(( $(stat -c %s " + tar +
                                     ") / 2 )) && { head -c $half " + tar + " | gzip; tail -c +$((half + 1)) " + tar +
                                     " | gzip; } >" + path),
                               0);
                     return describeArchive(whole.path, whole.name);
                   }});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Archives, Decompression, testing::ValuesIn(decompressionCases()),
                         [](const testing::TestParamInfo<DecompressionCase>& info) { return info.param.label; });

}  // namespace
}  // namespace corvane::test
