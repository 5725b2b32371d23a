/*
 * Sets up throwaway installations of the application with its data, runs the repair driver on them
 * as a separate process, and turns the printed lines into a DriverRun that tests compare.
 * CustomerMachine holds the places and hands them to the driver as options, or to shell snippets
 * as variables. ToolDirectory supplies a set of tools in which one can be swapped for a script,
 * while makeBundle and makeArchive build input for the driver. Setup goes mostly through shell
 * commands, so paths pass through shellQuoted before they join a command line.
 */
#include "tests/engine/customer_machine.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/settings.h"
#include "package/package.h"
#include "platform/process.h"
#include "primitives/app_info.h"
#include "primitives/digest.h"
#include "primitives/host.h"

namespace fs = std::filesystem;

namespace corvane::test {

std::string buildPath(const std::string& relative) { return std::string(CORVANE_BINARY_DIR) + "/" + relative; }

// Makes one shell word of any text: it's becomes 'it'\''s', and an empty text becomes '', which
// still counts as an argument.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote
    // added, and a new part opened.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> entryNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns full paths, where entryNames returns bare names. The error code makes a directory that
// cannot be opened give an empty list, so a backup root that was never created counts as holding
// no backups; entryNames throws there.
std::vector<std::string> entriesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
  std::sort(found.begin(), found.end());
  return found;
}

std::string bundleVersion(const std::string& bundle) {
  return appInfo(bundle).text("CFBundleShortVersionString").value_or("<none>");
}

namespace {

// Turns a failed setup command into an exception, so that a test does not go on with a half-built
// machine.
void mustShell(const std::string& command) {
  if (shell(command) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

namespace {

// Reads the result back from the line prefixes: "status: " lines are collected in order, and the
// last "ok: " or "error: " line becomes the outcome. Other lines remain visible only in the full
// output. The substr offsets are the prefix lengths (8, 4 and 7) and must change with them.
DriverRun runProcessAsDriver(const std::string& program, const std::vector<std::string>& arguments) {
  const platform::ProcessOutput output = platform::runProcess(program, arguments);
  DriverRun run;
  run.exitCode = output.status;
  run.output = output.bytes;
  std::istringstream lines(output.bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("status: ")) run.statuses.push_back(line.substr(8));
    else if (line.starts_with("ok: ")) run.outcome = line.substr(4);
    else if (line.starts_with("error: ")) run.outcome = line.substr(7);
  }
  return run;
}

}  // namespace

DriverRun runDriver(const std::vector<std::string>& arguments) {
  return runProcessAsDriver(buildPath("bin/repair-driver"), arguments);
}

// The order is the order of reporting, since tests compare a failed run with the first entries of
// this list. The vector is static because callers take iterators from separate calls, which must
// belong to the same object.
const std::vector<std::string>& successStatuses() {
  static const std::vector<std::string> statuses = {
      "正在备份本机数据和旧版应用……",
      "备份完成，正在下载并校验官网 21.8.3……",
      "校验通过，正在完成升级；歌词和账号数据保持原位……",
      "已修复并升级到 21.8.3；全部数据保留。以后发现新版时可自行选择更新或暂不更新。",
  };
  return statuses;
}

// The data path is set even when withData is false, so the driver can be pointed at a directory
// that does not exist. The copies become the bundle and the data directory themselves because
// neither destination exists yet; cp would otherwise copy into them.
CustomerMachine::CustomerMachine(const std::string& bundleName, bool withData) {
  home = dir_ / "home";
  const std::string support = home + "/Library/Application Support";
  application = home + "/Applications/" + bundleName;
  data = support + "/" + corvaneID;
  backupRoot = support + "/CorvaneUpdateRecovery";
  makeDirs(home + "/Applications");
  makeDirs(support);
  mustShell("cp -a " + shellQuoted(buildPath("sample/Corvane.app")) + " " + shellQuoted(application));
  if (withData) mustShell("cp -a " + shellQuoted(buildPath("sample/data")) + " " + shellQuoted(data));
}

DriverRun CustomerMachine::repair(const std::vector<std::string>& more) const {
  std::vector<std::string> arguments = {"--application", application, "--data", data, "--backup-root", backupRoot};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runDriver(arguments);
}

// Run as root, this copies the driver and tools to a place of their own, gives the machine's files
// to nobody and starts the driver under that user; otherwise it is the same as repair. The change
// of owner outlasts the call.
DriverRun CustomerMachine::repairWithoutPrivileges(const std::vector<std::string>& more) {
  if (!runningAsRoot()) return repair(more);
  std::vector<std::string> programs = buildTools();
  programs.push_back(buildPath("bin/repair-driver"));
  programs_.emplace(programs, std::vector<std::string>{"/usr/bin/du", "/usr/bin/tar"});
  const std::string driver = *programs_ / "repair-driver";
  // The loop below visits only what lies under this directory, which therefore keeps its owner;
  // nobody gets in through the mode bits alone.
  if (::chmod(dir_.path().c_str(), 0755) != 0) throw std::runtime_error("cannot open " + dir_.path() + " to others");
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody to run as");
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    // lchown changes a symbolic link itself; chown would follow it and could give away a file
    // outside the machine.
    if (::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + entry.path().string() + " to nobody");
  }
  // The "--" ends setpriv's own options, so that those after the driver's path reach the driver.
  std::vector<std::string> arguments = {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                                        "--clear-groups", "--", driver, "--application", application, "--data",
                                        data, "--backup-root", backupRoot, "--tools-dir", programs_->path()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runProcessAsDriver("/usr/bin/setpriv", arguments);
}

std::vector<std::string> CustomerMachine::backupDirectories() const { return entriesStartingWith(backupRoot, "backup-"); }

// Staging directories are looked for beside the application, not under the backup root.
std::vector<std::string> CustomerMachine::stagingDirectories() const {
  return entriesStartingWith(fs::path(application).parent_path().string(), ".corvane-upgrade-");
}

std::string CustomerMachine::snapshot() const {
  return "application:\n" + treeSnapshot(application) + "data:\n" + treeSnapshot(data);
}

// Each assignment ends with a newline, so a command can be appended directly. The variables are
// not exported: the script sees them, but programs it starts do not.
std::string CustomerMachine::shellPlaces() const {
  return "APP=" + shellQuoted(application) + "\nAPPS=" + shellQuoted(fs::path(application).parent_path().string()) +
         "\nDATA=" + shellQuoted(data) + "\nROOT=" + shellQuoted(backupRoot) + "\n";
}

// The directory is inserted as shell text, so callers quote it themselves and may pass a variable
// such as "$DATA"; the name is quoted here. Changing into the directory first keeps the bound path
// short, as Unix socket addresses have a small length limit. The subshell leaves the calling
// script's own directory alone, and the socket's file remains after Python exits.
std::string makeSocketCommand(const std::string& shellDirectory, const std::string& name) {
  return "{ (cd " + shellDirectory + " && /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " +
         shellQuoted(name) + ") || exit 99; }";
}

// Only builds the bundle; the process starts when a script runs startCommand, which passes 300 to
// this sleep executable as its seconds.
TargetBundle::TargetBundle(const std::string& directory)
    : bundle_(directory + "/Running.app"), pidFile_(directory + "/running.pid") {
  BundleRecipe recipe;
  recipe.version = "21.6";
  recipe.sealed = false;
  recipe.executable = "/bin/sleep";
  makeBundle(bundle_, recipe);
}

// No pid file, or an empty one, means there is nothing to kill. The wait afterwards lasts at most
// 100 × 5 ms, and ends at once when the process is not a child of this one, because waitpid then
// returns -1.
TargetBundle::~TargetBundle() {
  std::error_code ec;
  if (!fs::exists(pidFile_, ec)) return;
  const std::string text = readFile(pidFile_);
  if (text.empty()) return;
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  ::kill(pid, SIGKILL);
  // A subreaper adopts it: reap it then, so that it leaves no zombie.
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The inner shell writes its own pid and then execs the program, so the pid stays valid. Until
// that exec, /proc shows the shell as the executable, hence the loop that waits for Running.app.
// The redirections keep the background process from holding the caller's output open.
std::string TargetBundle::startCommand() const {
  const std::string program = bundle_ + "/Contents/MacOS/Corvane";
  const std::string pid = shellQuoted(pidFile_);
  return "setsid -f /bin/sh -c 'echo $$ > \"$1\"; exec \"$2\" 300' sh " + pid + " " + shellQuoted(program) +
         " </dev/null >/dev/null 2>&1\n"
         "until [ -s " + pid + " ] && readlink \"/proc/$(cat " + pid + ")/exe\" | grep -q Running.app; do sleep 0.01; done";
}

// Polls for about two seconds (200 × 10 ms), then asks once more and returns that answer.
bool TargetBundle::waitUntilRunning() const {
  for (int i = 0; i < 200 && !isRunning(corvaneID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return isRunning(corvaneID);
}

std::vector<std::string> sampleArchiveArguments(const std::string& family) {
  const Package& package = family == "arm" ? Package::arm() : Package::intel();
  return {"--package", family, "--archive", buildPath("sample/packages/" + package.name)};
}

ToolDirectory::ToolDirectory() : path_(dir_ / "tools") {
  makeDirs(path_);
  for (const char* tool : {"du", "tar"}) makeSymlink(std::string("/usr/bin/") + tool, path_ + "/" + tool);
  for (const std::string& tool : buildTools()) fs::copy_file(tool, path_ + "/" + fs::path(tool).filename().string());
}

std::string ToolDirectory::real(const std::string& tool) const {
  if (tool == "du" || tool == "tar") return "/usr/bin/" + tool;
  return std::string(CORVANE_TEST_TOOL_DIR) + "/" + tool;
}

// The body runs after a prologue that sets REAL and CALLS. CALLS is 1 on the first run, when the
// counter file is missing, and grows with each later one; replacing the same tool again does not
// reset it.
void ToolDirectory::replace(const std::string& tool, const std::string& body) {
  const std::string script = path_ + "/" + tool;
  const std::string counter = dir_ / (tool + ".calls");
  // du and tar are links to the system's programs here. Without this removal the write would
  // follow the link to the real tool.
  fs::remove(script);
  writeFile(script, "#!/bin/sh\n"
                    "CALLS=$(( $(cat " + shellQuoted(counter) + " 2>/dev/null || echo 0) + 1 ))\n"
                    "echo \"$CALLS\" > " + shellQuoted(counter) + "\n"
                    "REAL=" + shellQuoted(real(tool)) + "\n" + body + "\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> TestArchive::arguments() const {
  return {"--archive", path, "--package-name", name, "--package-sha", sha, "--package-bytes", std::to_string(bytes)};
}

// Size and digest are taken now, so a file altered afterwards no longer matches its description.
TestArchive describeArchive(const std::string& path, const std::string& name) {
  return TestArchive{path, name, digest(path), static_cast<int64_t>(fs::file_size(path))};
}

std::string sampleExecutable(const std::string& architecture) {
  return buildPath("sample/work/" + architecture + "-21.8.3/Corvane");
}

void writeUniversalExecutable(const std::string& path) {
  // A fat header (big-endian) with two slices that lie inside the file: x86_64, then arm64.
  const auto big32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  std::string bytes;
  big32(bytes, 0xCAFEBABE);
  big32(bytes, 2);
  for (auto [type, subtype] : {std::pair<uint32_t, uint32_t>{0x01000007, 3}, {0x0100000C, 0}}) {
    big32(bytes, type);
    big32(bytes, subtype);
    big32(bytes, 0);   // offset
    // 48 is the 8-byte header plus two entries of five 4-byte fields, 8 + 2 × 20; another slice
    // would change it.
    big32(bytes, 48);  // size: the whole file
    big32(bytes, 0);   // alignment
  }
  writeFile(path, bytes);
}

// An empty identifier or executable in the recipe stands for the default one. The options must
// come before the positional arguments.
void makeBundle(const std::string& bundle, const BundleRecipe& recipe) {
  std::string command = shellQuoted(std::string(CORVANE_SOURCE_DIR) + "/sample/make-bundle.sh");
  if (recipe.sealed) command += " --codesign " + shellQuoted(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign");
  if (!recipe.executableKey) command += " --no-executable-key";
  command += " " + shellQuoted(bundle) + " " + shellQuoted(recipe.version) + " " +
             shellQuoted(recipe.identifier.empty() ? corvaneID : recipe.identifier) + " " +
             shellQuoted(recipe.executable.empty() ? sampleExecutable("x86_64") : recipe.executable);
  mustShell(command + " >/dev/null");
}

// afterSealing is shell text run inside the finished bundle, so its changes come after any seal
// and before packing. The archive is written outside the packed directory, and its top entry is
// the bundle's name.
TestArchive makeArchive(const std::string& workDirectory, const BundleRecipe& recipe, const std::string& archiveName,
                        const std::string& afterSealing) {
  const std::string bundles = workDirectory + "/bundles";
  const std::string bundle = bundles + "/" + recipe.name;
  makeBundle(bundle, recipe);
  if (!afterSealing.empty()) mustShell("cd " + shellQuoted(bundle) + " && " + afterSealing);
  const std::string archive = workDirectory + "/" + archiveName;
  mustShell("tar -C " + shellQuoted(bundles) + " -czf " + shellQuoted(archive) + " " + shellQuoted(recipe.name));
  return describeArchive(archive, archiveName);
}

DriverRun repairWithEnvironment(const CustomerMachine& machine, const std::vector<std::string>& environment,
                                const std::vector<std::string>& more) {
  // env reads the leading NAME=value words as variables and the next word as the program, so the
  // environment must precede the driver's path.
  std::vector<std::string> arguments = environment;
  arguments.push_back(buildPath("bin/repair-driver"));
  for (const std::string& argument :
       {std::string("--application"), machine.application, std::string("--data"), machine.data,
        std::string("--backup-root"), machine.backupRoot})
    arguments.push_back(argument);
  arguments.insert(arguments.end(), more.begin(), more.end());
  // env(1) adds the variables and runs the driver in its place; its output is the driver's.
  return runProcessAsDriver("/usr/bin/env", arguments);
}

}  // namespace corvane::test
