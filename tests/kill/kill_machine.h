// Customer machines for the kill test, large enough that every phase of a repair lasts long
// enough to be hit, and the checks made on one after a run was killed on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/engine/customer_machine.h"
#include "tests/support/machine_checks.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {

// How much bulk the generated trees carry beyond the sample's own files. Files of `bulkBytes`
// hold bytes that do not compress, so that copying, hashing, unpacking and the download each
// take their share of the run.
struct MachineSize {
  int dataBulkFiles = 48;         // in the data directory's cache
  int dataSmallFiles = 600;       // small lyric files in the data directory
  int applicationBulkFiles = 20;  // in each bundle's resources, the old one's and the new one's
  int bulkBytes = 1 << 20;
};

// The generated machine every kill point starts from, and its update package: the sample 21.6
// application with bulk resources, sealed again with the build's codesign; the sample data
// with bulk files; and a 21.8.3 package for this processor made the publisher's way
// (scripts/make-package) from the sample bundle with bulk resources.
class MachineTemplate {
 public:
  explicit MachineTemplate(const MachineSize& size);

  const std::string& home() const { return home_; }
  const std::string& packageDirectory() const { return packages_; }  // what the server serves
  const TestArchive& package() const { return package_; }
  // The driver's arguments for this package (name, SHA-256 and size).
  std::vector<std::string> packageArguments() const;
  // Entries and bytes of the data directory and of the application.
  std::string describe() const;

 private:
  TempDir dir_;
  std::string home_;
  std::string packages_;
  TestArchive package_;
};

// One machine: a copy of the template's home (modes, times and links kept).
class KillMachine {
  TempDir dir_;  // first: the paths below are made from it

 public:
  explicit KillMachine(const MachineTemplate& from);

  std::string root;  // the machine's own directory, the home's parent
  std::string home;
  std::string application;
  std::string data;
  std::string backupRoot;
  std::string lockFile;

  // The arguments that name this machine's three locations to the driver.
  std::vector<std::string> locationArguments() const;
  // Entries of the application's directory named .corvane-upgrade-*, and of the backup root
  // named backup-*.
  std::vector<std::string> stagingDirectories() const;
  std::vector<std::string> backupDirectories() const;
};

// What every machine of one template held before its first run, as treeSnapshot describes
// it, and the bundle a complete repair installs.
struct Reference {
  std::string oldApplication;
  std::string newApplication;  // learnt from a complete run
  std::string data;
  // The home without the selected location, the data directory, the backup root and the
  // staging directories.
  std::string surroundings;
};

// The home's snapshot as Reference::surroundings takes it.
std::string surroundingsSnapshot(const KillMachine& machine);

enum class Installed { oldBundle, newBundle, neither };

// The checks of a machine after `runs` runs on it, killed or not: the selected location holds
// the old or the new bundle whole, and its seal verifies; the data directory is as it was;
// nothing outside the selected location, the backup root and at most `runs` staging
// directories (which hold nothing but the bundle) was written; every run's repair.log ends with
// a whole line. Returns which bundle is installed; what fails is added to `found`.
Installed inspect(const KillMachine& machine, const Reference& reference, int runs, std::vector<Violation>& found);

// The exact sentence with which preflight refuses a bundle that is not 21.6.
extern const std::string versionRefusal;

// A new run on the machine after a killed one (`arguments` name its locations and package):
// it must take the repair lock at once, and repair when the old bundle was installed
// (ending with the new bundle, data unchanged) or refuse with the version sentence, changing
// nothing, when the new one was. Then the machine is inspected again. What fails is added to
// `found`. Returns how long the new run took when it repaired.
std::optional<double> checkNextRun(const KillMachine& machine, const Reference& reference, Installed installed,
                                   int runsBefore, const std::vector<std::string>& arguments,
                                   std::vector<Violation>& found);

}  // namespace corvane::test
