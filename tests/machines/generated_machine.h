// Customer machines and update packages generated from a seed, for the machine harness: the
// sample bundle and data mutated (extra files, links, hard links, FIFOs, sockets, sparse and
// empty files, deep and wide folders, odd names, modes, owners, extended attributes), the
// places linked, nested, on a small tmpfs or bound to a second name, a package good or hostile
// with a catalogue entry that matches its bytes, and one interference during the run.
//
// A machine is described by a Recipe, drawn from a seed and written as one line of text that
// reads back to the same recipe, so that a smaller recipe found by shrinking can be run again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/customer_machine.h"
#include "tests/support/temp_tree.h"

namespace corvane::test {

enum class Mutation {
  extraFile, emptyFile, sparseFile, deepFolder, wideFolder, linkInside, linkOut, danglingLink, hardLink,
  hardLinkOut, fifo, socket, oddName, modes, owner, xattr,
};
enum class Places {
  plain, linkedApplications, applicationIsLink, dataIsLink, dataInsideApplication, backupInsideData,
  smallTmpfsApplications, smallTmpfsBackup, boundApplications, backupBoundIntoData,
};
enum class PackageShape {
  good, goodWithExtras, listing, beneathLink, duplicate, hardLink, hardLinkOut, hugeMember, bomb, wrongIdentity,
  wrongVersion, brokenSeal, wrongArchitecture, twoBundles, oddMembers,
};
enum class Interference { none, dataAdded, dataRenamed, fifoSwapped, dataRemoved, applicationAdded, applicationRenamed, targetStarted,
                          stagingSwapped };

const char* name(Mutation kind);
const char* name(Places kind);
const char* name(PackageShape kind);
const char* name(Interference kind);

struct Change {
  Mutation kind;
  uint32_t value;  // picks the change's details (where, which name, how many)
};

struct Recipe {
  uint64_t seed = 0;
  std::vector<Change> application;  // on the installed 21.6 bundle
  std::vector<Change> data;         // on the data directory
  bool withData = true;
  bool resealed = false;            // the mutated bundle sealed again, as a publisher would have
  Places places = Places::plain;
  PackageShape package = PackageShape::good;
  uint32_t packageValue = 0;
  bool download = false;            // from the test server rather than a local archive
  Interference interference = Interference::none;
  std::string tool;                 // the interference comes as the engine runs this tool ...
  int call = 0;                     // ... for this time (from 1)

  std::string text() const;          // one line; parse() reads it back
  static Recipe parse(const std::string& text);  // throws std::invalid_argument
  bool needsMounts() const;
  bool needsOwners() const;
  bool exclusive() const { return interference == Interference::targetStarted; }
};

// Which shapes a draw may take.
struct Shapes {
  bool mounts = true;
  bool owners = true;
  std::set<std::string> off;  // names of shapes (mutations, places, packages, interferences) left out
};

Recipe drawRecipe(uint64_t seed, const Shapes& shapes);

// Recipes one step smaller than `recipe`: one change fewer, plain places, the good package, no
// interference, no data; the shrinker keeps the first that still fails.
std::vector<Recipe> smallerRecipes(const Recipe& recipe);

// The packages the harness serves or hands over, each built once: cached by shape and variant.
class PackageShelf {
 public:
  PackageShelf();
  struct Entry {
    TestArchive archive;
    std::string topName;
    bool acceptable = false;  // a package the repair may install (its tree the contract's)
    std::string tree;         // manifestText of what tar unpacks, when acceptable
  };
  // The archive for this recipe (goodWithExtras is made for the seed, the others are cached).
  Entry archiveFor(const Recipe& recipe, const std::string& workDirectory);
  const std::string& outside() const { return outside_; }
  const std::string& serverRoot() const { return serverRoot_; }
  // A sealed 21.8.3 bundle that passes every check of the repair but is not the package's.
  const std::string& impostor() const { return impostor_; }

 private:
  Entry build(PackageShape shape, uint32_t variant, const std::string& directory, uint64_t seed);
  TempDir dir_;
  std::string bundle_;     // the good bundle, sealed
  std::string outside_;    // what hostile members try to reach
  std::string serverRoot_;
  std::string impostor_;
  std::mutex mutex_;
  std::map<std::string, Entry> cache_;
  std::map<std::string, std::unique_ptr<std::mutex>> building_;
};

// The manifest of a tree as the contract compares trees: relative path, kind, content digest or
// link target; modes, times and owners left out.
std::string manifestText(const std::string& root);

// Owners and extended attributes of every entry below `root`, which treeSnapshot leaves out.
std::string ownershipText(const std::string& root);

// One generated machine on disk, its shadow (what the application and the data must be after
// a failed run: the trees as built, with the interference applied if it came) and its package.
class GeneratedMachine {
  TempDir dir_;  // first: the paths below are made from it
  TempDir shadowDir_;

 public:
  GeneratedMachine(const Recipe& recipe, PackageShelf& shelf);
  ~GeneratedMachine();

  const Recipe recipe;
  std::string root, home, application, data, backupRoot, lockFile;
  PackageShelf::Entry package;
  std::string packageName;              // as the catalogue entry names it
  bool specialFileInTrees = false;      // a FIFO or socket in the application or the data as built
  std::optional<ToolDirectory> tools;   // with the interfering stand-in
  std::unique_ptr<TargetBundle> target;

  std::vector<std::string> driverArguments(const std::string& publicBase, const std::string& caFile) const;
  // Whether the interference came during the run, whole (an interference that failed, on a full
  // volume say, undoes what it began and does not count); if so, applies it to the shadow trees too.
  bool interferenceCame();
  std::string expectedApplication() const;  // treeSnapshot + ownershipText of the shadow
  std::string expectedData() const;
  std::string liveApplication() const;
  std::string liveData() const;
  // The machine's home and the folder outside, without its places and staging directories.
  std::string surroundings() const;
  std::vector<std::string> stagingDirectories() const;
  std::vector<std::string> backupDirectories() const;

 private:
  std::string shadowApplication_, shadowData_;
  std::string interferenceCommand_;
  std::string firedMarker_;
  std::vector<std::string> mounts_;
  std::vector<std::string> aliases_;  // second names of places, left out of the surroundings
  std::string servedCopy_;
  std::string stagingParent_;   // the folder that holds the bundle, spelled as the walk of root sees it
  std::string realApplication_, realData_;  // the trees themselves, where a place is a link
  std::string applicationLink_, dataLink_;  // the places' link targets as built, where they are links
  void mount(const std::string& source, const std::string& target, const std::string& type,
             unsigned long flags, const std::string& options);
};

}  // namespace corvane::test
