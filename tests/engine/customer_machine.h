// The end-to-end rig: a customer's machine in a temp directory, repair-driver run on it as a real
// caller would, tool directories with one tool replaced by a misbehaving stand-in, and update
// archives made for a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/programs_for_others.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {

// `relative` inside the build tree (the sample application, packages, tools, the driver).
std::string buildPath(const std::string& relative);

// What one run of repair-driver printed.
struct DriverRun {
  int exitCode = -1;
  std::vector<std::string> statuses;  // the "status: " lines, in order
  std::string outcome;                // the text after "ok: " or "error: "
  std::string output;                 // everything, for failure messages
};

DriverRun runDriver(const std::vector<std::string>& arguments);

// The status messages of a complete successful run, in order.
const std::vector<std::string>& successStatuses();

// A home directory holding the 21.6 sample application, copied in as Applications/`bundleName`,
// the sample data directory (unless `withData` is false) and no backup root yet, at the paths
// the operator's program derives from the home directory.
class CustomerMachine {
 public:
  explicit CustomerMachine(const std::string& bundleName = "Corvane.app", bool withData = true);

  std::string home;
  std::string application;
  std::string data;
  std::string backupRoot;

  // repair-driver with this machine's three locations, followed by `more`.
  DriverRun repair(const std::vector<std::string>& more = {}) const;
  // The same as a user without privileges: as root (who may write anywhere), the machine is
  // handed to "nobody" and a copy of the driver and of the build's tools, in a folder others may
  // enter, runs as nobody; otherwise repair() itself.
  DriverRun repairWithoutPrivileges(const std::vector<std::string>& more = {});

  // The entries of the backup root named backup-*, and of the application's directory named
  // .corvane-upgrade-*.
  std::vector<std::string> backupDirectories() const;
  std::vector<std::string> stagingDirectories() const;

  // treeSnapshot of the application and of the data directory together.
  std::string snapshot() const;

  // Shell assignments of this machine's places, for a tool stand-in's body or an undo command:
  // $APP (the application), $APPS (the folder that holds it), $DATA and $ROOT (the backup root).
  std::string shellPlaces() const;

 private:
  TempDir dir_;
  std::optional<ProgramsForOthers> programs_;  // repairWithoutPrivileges: the copies nobody runs
};

// A bundle with the target's identifier (in `directory`, named Running.app) whose executable is
// a copy of sleep(1), and the shell command that starts it: the target application running, as
// the running-application check sees it. The process runs in a session of its own, outside the
// process group of whoever started it, and is killed (and reaped, when it became this process's
// child) at destruction.
class TargetBundle {
 public:
  explicit TargetBundle(const std::string& directory);
  ~TargetBundle();
  TargetBundle(const TargetBundle&) = delete;
  TargetBundle& operator=(const TargetBundle&) = delete;

  // Starts the target and returns once it runs from its bundle; its pid goes to a file.
  std::string startCommand() const;
  bool waitUntilRunning() const;

 private:
  std::string bundle_;
  std::string pidFile_;
};

// Driver arguments that install the sample package of one family from its local archive.
std::vector<std::string> sampleArchiveArguments(const std::string& family = "intel");

// A directory with du, tar, ditto, codesign, lipo and gunzip: du and tar linked to the
// system's, the others copies of the build's. replace() puts a shell script in the place of one of them;
// the real tool stays reachable as real(name).
class ToolDirectory {
 public:
  ToolDirectory();
  const std::string& path() const { return path_; }
  std::string real(const std::string& tool) const;
  // Replaces `tool` with a /bin/sh script whose body is `body`. The script may use
  // $CALLS (this call's number, counted from 1) and $REAL (the real tool).
  void replace(const std::string& tool, const std::string& body);
  std::vector<std::string> arguments() const { return {"--tools-dir", path_}; }

 private:
  TempDir dir_;
  std::string path_;
};

// An update archive made for a test, and the driver arguments of its package.
struct TestArchive {
  std::string path;
  std::string name;
  std::string sha;
  int64_t bytes = 0;
  std::vector<std::string> arguments() const;  // --archive and --package-name/-sha/-bytes
};

// Describes the file at `path` as the package `name`.
TestArchive describeArchive(const std::string& path, const std::string& name);

// What a bundle for an archive is made of.
struct BundleRecipe {
  std::string name = "Corvane.app";
  std::string version = "21.8.3";
  std::string identifier;  // default: the target's, corvaneID
  std::string executable;  // file put in as the main executable; default: the x86_64 sample's
  bool sealed = true;
  bool executableKey = true;
};

// Makes `bundle` (which must not exist) with the sample's make-bundle.sh.
void makeBundle(const std::string& bundle, const BundleRecipe& recipe);

// Makes the bundle in `workDirectory` (with makeBundle) and packs it into
// `workDirectory`/`archiveName` with its name as the one top-level member.
// `afterSealing`, when not empty, is a shell command run in the bundle after sealing.
TestArchive makeArchive(const std::string& workDirectory, const BundleRecipe& recipe,
                        const std::string& archiveName = "corvane-serato-21.8.3-intel.app.tar.gz",
                        const std::string& afterSealing = "");

// The sample's main executable built for "x86_64" or "arm64".
std::string sampleExecutable(const std::string& architecture);

// A universal (fat) executable that lipo reports as "x86_64 arm64".
void writeUniversalExecutable(const std::string& path);

// `a` followed by `b` (driver argument lists).
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b);

// `names` in order.
std::vector<std::string> sorted(std::vector<std::string> names);

// The names of the entries of `directory`, sorted.
std::vector<std::string> entryNames(const std::string& directory);

// The bundle's CFBundleShortVersionString, or "<none>".
// The full paths of the entries of `directory` whose names begin with `prefix`, sorted; none
// when the directory cannot be read.
std::vector<std::string> entriesStartingWith(const std::string& directory, const std::string& prefix);

std::string bundleVersion(const std::string& bundle);

// A shell command that leaves a socket named `name` in `shellDirectory` (shell text, so "$DATA"
// works), and fails when it cannot: a kind of file no tree may hold, which, unlike a FIFO,
// blocks nothing that opens it. Made from inside the directory, since a socket's address holds
// at most 107 bytes of path.
std::string makeSocketCommand(const std::string& shellDirectory, const std::string& name);

// Quotes `text` for /bin/sh.
std::string shellQuoted(const std::string& text);

// repair-driver on `machine` as CustomerMachine::repair runs it, with the variables
// `environment` ("NAME=value") added to its environment: how a caller's hostile variables reach
// the program (the test's own runner passes none of them).
DriverRun repairWithEnvironment(const CustomerMachine& machine, const std::vector<std::string>& environment,
                                const std::vector<std::string>& more);

}  // namespace corvane::test
