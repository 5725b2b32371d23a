/*
 * Builds one large generated machine, gives each kill point a copy of it, and judges the copy
 * after a run on it was killed. MachineTemplate makes the home and the package; KillMachine copies
 * just the home and derives the paths for the driver from its own temporary directory. inspect
 * compares snapshots with a Reference taken beforehand and tells which bundle is installed;
 * checkNextRun takes that answer, starts another run and calls inspect again with one run more.
 * Failed checks are added to the caller's list, while a setup command that fails throws.
 */
#include "tests/kill/kill_machine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/settings.h"
#include "package/package.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// Relative to a temporary directory. The template and each copy of it use the same two paths, so
// what was generated in one is found at the same place in the other.
const std::string applicationPath = "home/Applications/Corvane.app";
const std::string supportPath = "home/Library/Application Support";

// Runs a program of the build or the system; throws with its output when it fails.
std::string mustRun(const std::string& program, const std::vector<std::string>& arguments) {
  const platform::ProcessOutput output = platform::runProcess(program, arguments);
  if (output.status != 0)
    throw std::runtime_error(program + " failed (" + std::to_string(output.status) + "): " + output.bytes);
  return output.bytes;
}

// `count` files of `bytes` bytes each in `directory`, named NAME-NNNN, whose content
// (a splitmix64 stream seeded by `seed` and the file's number) neither compresses nor repeats.
void writeBulk(const std::string& directory, const std::string& name, int count, int bytes, uint64_t seed) {
  makeDirs(directory);
  // One buffer serves all the files: each round overwrites every byte of it, so nothing of the
  // previous file remains.
  std::string content(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < count; ++i) {
    // Files of one seed start from neighbouring states, those of another seed 1000003 further on.
    // So clip-0000 made with seed 1 and clip-0000 made with seed 3 have the same name and
    // different bytes.
    uint64_t state = seed * 1000003 + static_cast<uint64_t>(i);
    for (std::size_t at = 0; at < content.size(); at += 8) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      // Each word gives eight bytes, lowest first; the second condition cuts the last word short.
      // With 10 bytes, the word at 8 fills just positions 8 and 9.
      for (std::size_t b = 0; b < 8 && at + b < content.size(); ++b) content[at + b] = static_cast<char>(z >> (8 * b));
    }
    char file[64];
    // File 7 of "clip" becomes "/clip-0007". The name has to be short: snprintf cuts at 64 bytes,
    // and with the number cut off the files would overwrite each other.
    std::snprintf(file, sizeof file, "/%s-%04d", name.c_str(), i);
    writeFile(directory + file, content);
  }
}

// Small text files, each different: the many entries a walk and a copy pay for one by one.
void writeSmallFiles(const std::string& directory, int count) {
  for (int i = 0; i < count; ++i) {
    std::ostringstream lyric;
    lyric << "[ti:练习曲 " << i << "]\n[by:Corvane]\n";
    for (int line = 0; line < 40; ++line) lyric << "[00:" << line % 60 << ".00]第 " << i << " 首，第 " << line << " 行\n";
    // A hundred files to a folder: file 250 goes to folder 2, and the default 600 files fill
    // folders 0 to 5.
    writeFile(directory + "/" + std::to_string(i / 100) + "/练习 " + std::to_string(i) + ".lrc", lyric.str());
  }
}

// Signs ad hoc, replacing a seal that is already there. Call it after the last write into the
// bundle, since a file added later would break the seal.
void seal(const std::string& bundle) {
  mustRun(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign", {"--sign", "-", "--force", "--deep", bundle});
}

std::string treeSize(const std::string& root) {
  int64_t entries = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ++entries;
    // is_regular_file follows links, so links are excluded by hand; otherwise a linked file's
    // bytes would count twice. Links and directories still count as entries. The MiB figure is
    // rounded down.
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += static_cast<int64_t>(entry.file_size());
  }
  return std::to_string(entries) + " entries, " + std::to_string(bytes / (1 << 20)) + " MiB";
}

}  // namespace

const std::string versionRefusal = "此工具仅修复 21.6；当前应用不是 21.6，无需重复修复。";

// home_ and packages_ are made from dir_, which must therefore stay declared before them.
MachineTemplate::MachineTemplate(const MachineSize& size) : home_(dir_ / "home"), packages_(dir_ / "packages") {
  const std::string application = dir_ / applicationPath;
  BundleRecipe old;
  old.version = "21.6";
  old.executable = buildPath("sample/work/x86_64-21.6/Corvane");
  // Not sealed by makeBundle, because the bulk files come afterwards; seal() below covers both.
  old.sealed = false;
  makeBundle(application, old);
  writeBulk(application + "/Contents/Resources/media", "clip", size.applicationBulkFiles, size.bulkBytes, 1);
  seal(application);

  const std::string data = dir_ / (supportPath + "/" + corvaneID);
  // Only the parent is made. If the data directory already existed, cp would put the sample inside
  // it as a subfolder instead of giving it this name.
  makeDirs(dir_ / supportPath);
  mustRun("/bin/cp", {"-a", buildPath("sample/data"), data});
  writeBulk(data + "/cache/waveforms/bulk", "track", size.dataBulkFiles, size.bulkBytes, 2);
  writeSmallFiles(data + "/lyrics/导入/练习", size.dataSmallFiles);

  // The new bundle differs from the old one in every bulk file, as a real release would.
  const std::string bundle = dir_ / "new/Corvane.app";
  BundleRecipe fresh;
  // Left unsealed for the same reason as the old bundle; the packaging script is handed the
  // codesign to use.
  fresh.sealed = false;
  makeBundle(bundle, fresh);
  writeBulk(bundle + "/Contents/Resources/media", "clip", size.applicationBulkFiles, size.bulkBytes, 3);
  makeDirs(packages_);
  const Package& sample = Package::intel();
  const std::string archive = packages_ + "/" + sample.name;
  mustRun(std::string(CORVANE_SOURCE_DIR) + "/scripts/make-package",
          {bundle, archive, "--codesign", std::string(CORVANE_TEST_TOOL_DIR) + "/codesign"});
  // Name, hash and size are taken from the finished archive, and packageArguments passes these
  // same values to the driver.
  package_ = describeArchive(archive, sample.name);
}

std::vector<std::string> MachineTemplate::packageArguments() const {
  return {"--package-name", package_.name, "--package-sha", package_.sha, "--package-bytes",
          std::to_string(package_.bytes)};
}

std::string MachineTemplate::describe() const {
  return "data directory " + treeSize(dir_ / (supportPath + "/" + corvaneID)) + "; application " +
         treeSize(dir_ / applicationPath) + "; package " + std::to_string(package_.bytes / (1 << 20)) + " MiB";
}

// The members are initialised in the order of their declaration: dir_ before all paths, backupRoot
// before lockFile. The home does not exist yet, so cp creates it as the copy itself. The template
// makes no backup root, so a new machine starts without one.
KillMachine::KillMachine(const MachineTemplate& from)
    : root(dir_.path()),
      home(dir_ / "home"),
      application(dir_ / applicationPath),
      data(dir_ / (supportPath + "/" + corvaneID)),
      backupRoot(dir_ / (supportPath + "/CorvaneUpdateRecovery")),
      lockFile(backupRoot + "/repair.lock") {
  mustRun("/bin/cp", {"-a", from.home(), home});
}

std::vector<std::string> KillMachine::locationArguments() const {
  return {"--application", application, "--data", data, "--backup-root", backupRoot};
}

// Staging directories lie beside the application, not in the backup root, so they are looked for
// in its parent.
std::vector<std::string> KillMachine::stagingDirectories() const {
  return entriesStartingWith(fs::path(application).parent_path().string(), ".corvane-upgrade-");
}

std::vector<std::string> KillMachine::backupDirectories() const { return entriesStartingWith(backupRoot, "backup-"); }

// The staging directories are listed at the time of the call, so those left by a killed run are
// omitted too and do not show up as a difference from the reference.
std::string surroundingsSnapshot(const KillMachine& machine) {
  return treeSnapshot(machine.home,
                      joined({machine.application, machine.data, machine.backupRoot}, machine.stagingDirectories()));
}

Installed inspect(const KillMachine& machine, const Reference& reference, int runs, std::vector<Violation>& found) {
  // 1. One whole bundle, the old or the new, at the selected location, with a seal that holds.
  Installed installed = Installed::neither;
  const std::string application = treeSnapshot(machine.application);
  // Snapshots are compared as whole text, so a single differing entry makes the bundle count as
  // neither.
  if (application == reference.oldApplication) installed = Installed::oldBundle;
  else if (application == reference.newApplication) installed = Installed::newBundle;
  // A missing or replaced bundle ends only this first group of checks; the data, the surroundings
  // and the logs are still examined.
  if (!isRealDirectory(machine.application)) {
    found.push_back({"selected location holds one whole bundle", "no directory there: " + application});
  } else {
    if (installed == Installed::neither)
      found.push_back({"selected location holds one whole bundle",
                       "neither the old nor the new bundle; against the old one:" +
                           treeDifference(reference.oldApplication, application) +
                           "\n    against the new one:" + treeDifference(reference.newApplication, application)});
    // Also checked when the bundle is neither of the two, so that the report tells whether the
    // seal holds as well.
    checkSealVerifies(machine.application, found);
  }

  // 2. The data directory exactly as it was.
  const std::string data = treeSnapshot(machine.data);
  if (data != reference.data) found.push_back({"data directory unchanged", treeDifference(reference.data, data)});

  // 3. Nothing written outside the selected location, the backup root and the staging directories.
  const std::string surroundings = surroundingsSnapshot(machine);
  if (surroundings != reference.surroundings)
    found.push_back({"nothing written elsewhere", treeDifference(reference.surroundings, surroundings)});
  checkStagingDirectories(machine.stagingDirectories(), runs, {"Corvane.app"}, found);

  // 4. Each run's account ends with a whole line, however the run ended (see checkLogsEndWhole
  // for what a kill may cut).
  checkLogsEndWhole(machine.backupDirectories(), found);
  return installed;
}

std::optional<double> checkNextRun(const KillMachine& machine, const Reference& reference, Installed installed,
                                   int runsBefore, const std::vector<std::string>& arguments,
                                   std::vector<Violation>& found) {
  if (installed == Installed::neither) return std::nullopt;  // already a violation; nothing to expect of a new run
  // Counted before the run, since the killed run may have left directories of its own; a refusal
  // is judged by whether these numbers stay the same.
  const std::size_t backupsBefore = machine.backupDirectories().size();
  const std::size_t stagingBefore = machine.stagingDirectories().size();
  const auto start = std::chrono::steady_clock::now();
  const DriverRun run = runDriver(arguments);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string invariant = "a new run takes the lock at once and repairs or refuses";
  // The tool's sentence that another repair is running. The run did nothing then, so the machine
  // is not inspected again.
  if (run.outcome == "另一个修复工具正在运行。") {
    found.push_back({invariant, "the repair lock is still held: " + run.outcome});
    return std::nullopt;
  }

  const Installed after = inspect(machine, reference, runsBefore + 1, found);
  // Only a successful run's outcome is read as the path of a directory, hence the else before
  // result.json is looked for. The installed bundle is checked in either case.
  if (installed == Installed::oldBundle) {
    if (run.exitCode != 0 || run.statuses != successStatuses())
      found.push_back(
          {invariant, "the old bundle was installed but the repair did not succeed:\n" + run.output +
                          bundleProcesses()});
    else if (!fs::exists(run.outcome + "/result.json"))
      found.push_back({invariant, "the repair succeeded without result.json in " + run.outcome});
    if (after != Installed::newBundle) found.push_back({invariant, "after the repair the new bundle is not installed"});
  } else {
    // A refusal is exit code 1, the exact sentence and no status at all: a status would mean that
    // the run had already begun a phase.
    if (run.exitCode != 1 || run.outcome != versionRefusal || !run.statuses.empty())
      found.push_back({invariant, "the new bundle was installed but the run did not refuse with the version "
                                  "sentence:\n" + run.output + bundleProcesses()});
    if (after != Installed::newBundle)
      found.push_back({invariant, "after the refusal the new bundle is not installed"});
    if (machine.backupDirectories().size() != backupsBefore || machine.stagingDirectories().size() != stagingBefore)
      found.push_back({invariant, "the refused run made a backup or staging directory"});
  }
  // The time counts by exit code alone, so a duration may come back although violations were
  // added; the caller has to look at both.
  return installed == Installed::oldBundle && run.exitCode == 0 ? std::optional(seconds) : std::nullopt;
}

}  // namespace corvane::test
