/*
 * Generates test machines from a seed, each with odd trees, odd locations, a good or hostile
 * package and perhaps a disturbance during the run. drawRecipe turns the seed into a Recipe, which
 * can be written as text, parsed back and reduced by smallerRecipes. PackageShelf builds the
 * archives and shares them between machines and threads. GeneratedMachine lays the recipe out on
 * disk and keeps shadow copies of both trees as they were before the run. After the run,
 * interferenceCame must be called before the expected and live texts are compared, because it
 * repeats the disturbance on the shadows.
 */
#include "tests/machines/generated_machine.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/settings.h"
#include "package/package.h"
#include "platform/process.h"
#include "primitives/digest.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// splitmix64: the same stream from the same seed on every machine and compiler.
class Random {
 public:
  // Everything drawn depends on this seed and on the number of draws made before, so a draw added
  // in the middle changes all that follows for the same seed.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A bound of 0 gives 0 without using up a draw, so callers may pass an empty range.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
  // below(100) gives 0 to 99, so chance(25) is true for 0 to 24, chance(0) is never true and
  // chance(100) always is.
  bool chance(uint32_t percent) { return below(100) < percent; }
  // The list must not be empty: below(0) returns 0, and items[0] would then be read past the end.
  template <typename T>
  const T& pick(const std::vector<T>& items) { return items[below(static_cast<uint32_t>(items.size()))]; }

 private:
  uint64_t state_;
};

// The position of a name is the value of its enumerator: name() indexes with the enum and byName
// casts the index back. Both orders have to change together. The names also stand in recipe texts,
// where spaces and commas separate items, so they may contain neither.
const char* const mutationNames[] = {"extra-file", "empty-file", "sparse-file", "deep-folder", "wide-folder",
                                     "link-inside", "link-out", "dangling-link", "hard-link", "hard-link-out",
                                     "fifo", "socket", "odd-name", "modes", "owner", "xattr"};
const char* const placeNames[] = {"plain", "linked-applications", "application-is-link", "data-is-link",
                                  "data-inside-application", "backup-inside-data", "small-tmpfs-applications",
                                  "small-tmpfs-backup", "bound-applications", "backup-bound-into-data"};
const char* const packageNames[] = {"good", "good-with-extras", "listing", "beneath-link", "duplicate",
                                    "hard-link", "hard-link-out", "huge-member", "bomb", "wrong-identity",
                                    "wrong-version", "broken-seal", "wrong-architecture", "two-bundles",
                                    "odd-members"};
const char* const interferenceNames[] = {"none", "data-added", "data-renamed", "fifo-swapped", "data-removed",
                                         "application-added", "application-renamed", "target-started",
                                         "staging-swapped"};

// The array's length is deduced, so the search covers the whole table. An unknown name throws
// instead of falling back to some shape, which would replay a different machine.
template <typename E, std::size_t N>
E byName(const char* const (&names)[N], const std::string& text) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<E>(i);
  throw std::invalid_argument("unknown shape \"" + text + "\"");
}

// Keeps the table's order. Picks go by index, so turning a name off shifts the later ones, and the
// same seed may then draw another recipe.
template <typename E, std::size_t N>
std::vector<E> allOf(const char* const (&names)[N], const std::set<std::string>& off) {
  std::vector<E> all;
  for (std::size_t i = 0; i < N; ++i)
    if (!off.count(names[i])) all.push_back(static_cast<E>(i));
  return all;
}

// The moments an interference may come: as the engine starts a tool for the nth time. In a
// run: du and ditto for the data, then the application; tar to list, then to unpack; codesign on
// the staged bundle, then on the installed one after the exchange; lipo on the staged bundle.
const std::vector<std::pair<std::string, int>> moments = {
    {"du", 1}, {"du", 2}, {"ditto", 1}, {"ditto", 2}, {"tar", 1}, {"tar", 2}, {"codesign", 1}, {"codesign", 2}, {"lipo", 1}};

// For steps of the setup that must work; where failure is acceptable, the code calls shell itself
// and looks at the status or ignores it.
void mustShell(const std::string& command) {
  if (shell(command) != 0) throw std::runtime_error("command failed: " + command);
}

// Names a customer's files may have: spaces, letters beyond ASCII, line breaks, control
// characters, quotes, backslashes, a leading dash or dot, a long one.
const std::vector<std::string> oddNames = {
    "with space", "歌词 备份", "café olé", "line\nbreak", "tab\there", "ctl\x01\x1f\x7f", "quote\"'", "back\\slash",
    "-dash", ".hidden", "100%s%n", "trailing space ", std::string(200, 'n'), "emoji 🎵", "dollar $HOME `x`"};

std::vector<std::string> entriesOf(const std::string& root, bool directories) {
  std::vector<std::string> found;
  // The root counts as a folder, so a list of folders is never empty and can be picked from.
  if (directories) found.push_back(root);
  std::error_code ec;
  // An error ends the walk quietly, and the entries found until then are returned.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // lstat, so that a link is classed as neither a file nor a folder, whatever it points to.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) found.push_back(it->path().string());
  }
  // Directory order differs between file systems, and picks go by index, so the list is sorted.
  // The root is a prefix of all other paths and therefore comes first, which the GeneratedMachine
  // constructor relies on.
  std::sort(found.begin(), found.end());
  return found;
}

// Uses one draw for every eight bytes begun: 10 bytes take two words, and only the low two bytes
// of the second are kept.
std::string randomBytes(Random& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const uint64_t word = random.next();
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

// Applies one change to the tree at `root` (which exists). `outside` is a folder beyond every
// place. Returns whether it left a special file. Changes a tree cannot take are left out.
bool applyChange(const std::string& root, const Change& change, const std::string& outside) {
  // The change's own value seeds the stream, so its choices do not depend on the other changes in
  // the list, except through the files and folders those left behind.
  Random random(change.value);
  const std::vector<std::string> folders = entriesOf(root, true);
  const std::vector<std::string> files = entriesOf(root, false);
  const std::string folder = random.pick(folders);
  // An odd name and a number, such as ".hidden 17", in a folder picked from the whole tree, the
  // root included.
  const std::string fresh = folder + "/" + random.pick(oddNames) + " " + std::to_string(random.below(1000));
  struct stat taken {};
  if (lstat(fresh.c_str(), &taken) == 0) return false;  // the name is taken: this change is left out
  switch (change.kind) {
    case Mutation::extraFile:
      writeFile(fresh, randomBytes(random, random.below(200000)));
      break;
    case Mutation::emptyFile:
      writeFile(fresh, "");
      break;
    case Mutation::sparseFile: {
      const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) break;
      // From 1 to 64 MiB, with four bytes written in the middle. For 1 MiB they stand at offset
      // 524288, with a hole before and after them.
      const off_t size = static_cast<off_t>(1 + random.below(64)) << 20;
      const bool made = ::ftruncate(fd, size) == 0 && ::pwrite(fd, "hole", 4, size / 2) == 4;
      ::close(fd);
      if (!made) ::unlink(fresh.c_str());  // a full tmpfs takes no more; left out
      break;
    }
    case Mutation::deepFolder: {
      std::string path = folder;
      // Between 5 and 154 levels, with one file at the bottom, so that a walk has to go all the
      // way down.
      const int depth = 5 + static_cast<int>(random.below(150));
      for (int i = 0; i < depth; ++i) path += "/level-" + std::to_string(i);
      writeFile(path + "/bottom.txt", "at the bottom\n");
      break;
    }
    case Mutation::wideFolder: {
      const std::string wide = folder + "/wide " + std::to_string(random.below(1000));
      // Between 100 and 1599 small files in a single folder.
      const int count = 100 + static_cast<int>(random.below(1500));
      for (int i = 0; i < count; ++i) writeFile(wide + "/" + std::to_string(i) + ".lrc", std::to_string(i) + "\n");
      break;
    }
    case Mutation::linkInside: {
      // The target is written relative to the link's own folder, so it still points inside when
      // the whole tree is copied or moved. A tree without files gets a link to the folder itself.
      const std::string target =
          files.empty() ? "." : fs::path(random.pick(files)).lexically_relative(fs::path(fresh).parent_path()).string();
      makeSymlink(target, fresh);
      break;
    }
    case Mutation::linkOut:
      // Half of the links name the outside file by its absolute path, the others climb out with a
      // relative one.
      makeSymlink(random.chance(50) ? outside + "/secret.txt" : "../../../../../../outside", fresh);
      break;
    case Mutation::danglingLink:
      makeSymlink("nowhere/" + std::to_string(random.below(1000)), fresh);
      break;
    case Mutation::hardLink:
      // Gives a file already in the tree a second name; a tree without files is left as it is.
      if (!files.empty() && ::link(random.pick(files).c_str(), fresh.c_str()) != 0)
        throw std::runtime_error("link: " + std::string(std::strerror(errno)));
      break;
    case Mutation::hardLinkOut:
      // Not across file systems (a place on a tmpfs of its own).
      if (::link((outside + "/secret.txt").c_str(), fresh.c_str()) != 0 && errno != EXDEV)
        throw std::runtime_error("link out: " + std::string(std::strerror(errno)));
      break;
    case Mutation::fifo:
      if (::mkfifo(fresh.c_str(), 0644) != 0) throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
      // True tells the caller that a special file is now in the tree; the constructor gathers this
      // in specialFileInTrees.
      return true;
    case Mutation::socket: {
      // A socket's address holds at most 107 bytes: made from inside its folder.
      const std::string name = "sock " + std::to_string(random.below(1000));
      mustShell("cd " + shellQuoted(folder) + " && " + makeSocketCommand(".", name));
      return true;
    }
    case Mutation::oddName:
      // A folder with an odd name holding a file with another, so that both kinds of entry are
      // covered in one path.
      makeDirs(fresh);
      writeFile(fresh + "/" + random.pick(oddNames), "odd\n");
      break;
    case Mutation::modes: {
      // Includes files nobody may read, setuid, setgid and sticky bits, and folders that cannot be
      // written or entered.
      static const std::vector<mode_t> fileModes = {0, 0400, 0444, 0600, 04755, 02755, 0777, 01644};
      static const std::vector<mode_t> folderModes = {0500, 0555, 0700, 0711, 01777, 0000};
      // The root of the tree keeps its mode; only folders below it are changed. If the root itself
      // is picked here, nothing happens.
      if (!files.empty() && random.chance(60)) ::chmod(random.pick(files).c_str(), random.pick(fileModes));
      else if (folder != root) ::chmod(folder.c_str(), random.pick(folderModes));
      break;
    }
    case Mutation::owner: {
      // The folder is taken three times in ten, or always when there are no files; lchown then
      // changes a single entry, not what lies beneath it. Changing owners needs privileges, so
      // drawRecipe draws this kind only when the shapes allow owners.
      const std::string& victim = files.empty() || random.chance(30) ? folder : random.pick(files);
      if (::lchown(victim.c_str(), 1000 + random.below(60000), 1000 + random.below(60000)) != 0)
        throw std::runtime_error("lchown: " + std::string(std::strerror(errno)));
      break;
    }
    case Mutation::xattr: {
      const std::string& victim = files.empty() || random.chance(30) ? folder : random.pick(files);
      // Up to 299 bytes, possibly none. The result of setting it is not looked at, so a file
      // system without such attributes just leaves the change out.
      const std::string value = randomBytes(random, random.below(300));
      ::lsetxattr(victim.c_str(), ("user.corvane." + std::to_string(random.below(100))).c_str(), value.data(),
                  value.size(), 0);
      break;
    }
  }
  return false;
}

}  // namespace

const char* name(Mutation kind) { return mutationNames[static_cast<int>(kind)]; }
const char* name(Places kind) { return placeNames[static_cast<int>(kind)]; }
const char* name(PackageShape kind) { return packageNames[static_cast<int>(kind)]; }
const char* name(Interference kind) { return interferenceNames[static_cast<int>(kind)]; }

// Writes one line that parse reads back, for example "seed=7 data=fifo:12,modes:99 places=plain
// package=good:5 interference=data-added@tar:2". Empty lists, switches that are off and an absent
// interference get no word.
std::string Recipe::text() const {
  std::ostringstream out;
  out << "seed=" << seed;
  const auto changes = [&out](const char* label, const std::vector<Change>& list) {
    if (list.empty()) return;
    out << " " << label << "=";
    for (std::size_t i = 0; i < list.size(); ++i) out << (i ? "," : "") << name(list[i].kind) << ":" << list[i].value;
  };
  changes("application", application);
  changes("data", data);
  if (!withData) out << " no-data";
  if (resealed) out << " resealed";
  out << " places=" << name(places) << " package=" << name(package) << ":" << packageValue;
  if (download) out << " download";
  if (interference != Interference::none) out << " interference=" << name(interference) << "@" << tool << ":" << call;
  return out.str();
}

// Words may come in any order, and what is not named keeps the default of Recipe. A repeated list
// word adds to its list; any other repeated word replaces the earlier value.
Recipe Recipe::parse(const std::string& text) {
  Recipe recipe;
  std::istringstream words(text);
  const auto number = [](const std::string& digits) -> uint64_t {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(digits, &used);
    // stoull stops at the first character that is not a digit. For "12x" it uses two of three
    // characters, and the comparison turns that into an error.
    if (used != digits.size()) throw std::invalid_argument("not a number: " + digits);
    return value;
  };
  const auto split = [](const std::string& item, char at) {
    // Splits at the last separator. "data-added@tar:2" is first cut at the @, and "tar:2" then
    // gives the tool and the number of its call.
    const std::size_t colon = item.rfind(at);
    if (colon == std::string::npos) throw std::invalid_argument("no '" + std::string(1, at) + "' in " + item);
    return std::pair(item.substr(0, colon), item.substr(colon + 1));
  };
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    // For a word without an equals sign, such as "resealed", substr takes the whole word as the
    // key and the value stays empty.
    const std::string key = word.substr(0, equals), value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (key == "seed") recipe.seed = number(value);
    else if (key == "application" || key == "data") {
      std::istringstream items(value);
      for (std::string item; std::getline(items, item, ',');) {
        const auto [kind, detail] = split(item, ':');
        (key == "data" ? recipe.data : recipe.application)
            .push_back({byName<Mutation>(mutationNames, kind), static_cast<uint32_t>(number(detail))});
      }
    } else if (key == "no-data") recipe.withData = false;
    else if (key == "resealed") recipe.resealed = true;
    else if (key == "download") recipe.download = true;
    else if (key == "places") recipe.places = byName<Places>(placeNames, value);
    else if (key == "package") {
      const auto [shape, variant] = split(value, ':');
      recipe.package = byName<PackageShape>(packageNames, shape);
      recipe.packageValue = static_cast<uint32_t>(number(variant));
    } else if (key == "interference") {
      const auto [kind, moment] = split(value, '@');
      const auto [tool, call] = split(moment, ':');
      recipe.interference = byName<Interference>(interferenceNames, kind);
      recipe.tool = tool;
      recipe.call = static_cast<int>(number(call));
    } else {
      throw std::invalid_argument("unknown word \"" + word + "\"");
    }
  }
  return recipe;
}

// Names exactly the places for which the constructor calls mount. A new place that mounts belongs
// here and in the list drawRecipe turns off when mounts are not allowed.
bool Recipe::needsMounts() const {
  return places == Places::smallTmpfsApplications || places == Places::smallTmpfsBackup ||
         places == Places::boundApplications || places == Places::backupBoundIntoData;
}

// True as soon as one change in either tree sets an owner, so a recipe given as text can be
// checked before its machine is built.
bool Recipe::needsOwners() const {
  for (const auto* list : {&application, &data})
    for (const Change& change : *list)
      if (change.kind == Mutation::owner) return true;
  return false;
}

Recipe drawRecipe(uint64_t seed, const Shapes& shapes) {
  // The constant separates this stream from the others that start from the same recipe seed, in
  // build and in the GeneratedMachine constructor, so their choices do not mirror each other.
  Random random(seed ^ 0xC0A5E5EEDull);
  std::set<std::string> off = shapes.off;
  if (!shapes.owners) off.insert("owner");
  if (!shapes.mounts)
    for (const char* place : {"small-tmpfs-applications", "small-tmpfs-backup", "bound-applications", "backup-bound-into-data"})
      off.insert(place);
  const std::vector<Mutation> mutations = allOf<Mutation>(mutationNames, off);
  Recipe recipe;
  recipe.seed = seed;
  // A special file stops every repair of its tree at the first walk: drawn a quarter as often,
  // so that the other changes reach the later phases.
  const auto draw = [&](std::vector<Change>& list, uint32_t most) {
    // Draws 0 to most changes; with every mutation turned off the list stays empty, since pick
    // needs something to pick from.
    for (uint32_t n = random.below(most + 1); n > 0 && !mutations.empty(); --n) {
      Mutation kind = random.pick(mutations);
      // A special file is kept one time in four and otherwise drawn again once; the second draw
      // stands, whatever it is.
      if ((kind == Mutation::fifo || kind == Mutation::socket) && !random.chance(25)) kind = random.pick(mutations);
      list.push_back({kind, static_cast<uint32_t>(random.next())});
    }
  };
  draw(recipe.application, 3);
  draw(recipe.data, 5);
  // One machine in ten has no data directory. Changes drawn for it stay in the recipe, and the
  // constructor applies them only where the directory exists.
  recipe.withData = random.below(10) != 0;
  recipe.resealed = random.chance(50);

  std::vector<Places> places = allOf<Places>(placeNames, off);
  places.erase(std::remove(places.begin(), places.end(), Places::plain), places.end());
  // Plain is taken out above and given its own share of at least 60 in 100, so the odd places
  // divide the rest between them. It remains available when all others are off.
  recipe.places = places.empty() || random.chance(60) ? Places::plain : random.pick(places);

  std::vector<PackageShape> hostile = allOf<PackageShape>(packageNames, off);
  for (PackageShape good : {PackageShape::good, PackageShape::goodWithExtras})
    hostile.erase(std::remove(hostile.begin(), hostile.end(), good), hostile.end());
  const uint32_t roll = random.below(100);
  // A roll of 20 gives the good package, 52 the good one with extras and 80 a hostile one. With
  // the extras turned off, 52 is hostile too; with no hostile shape left, every roll gives the
  // good package.
  recipe.package = roll < 45 || hostile.empty() ? PackageShape::good
                   : roll < 60 && !off.count("good-with-extras") ? PackageShape::goodWithExtras
                                                                  : random.pick(hostile);
  // Chooses the form of the package and, in the constructor, also the size of a small tmpfs.
  recipe.packageValue = static_cast<uint32_t>(random.next());
  recipe.download = random.chance(25);

  std::vector<Interference> interferences = allOf<Interference>(interferenceNames, off);
  interferences.erase(std::remove(interferences.begin(), interferences.end(), Interference::none), interferences.end());
  if (!interferences.empty() && random.chance(50)) {
    recipe.interference = random.pick(interferences);
    // A change to the installed bundle after the exchange is a change to the new bundle: left out.
    std::vector<std::pair<std::string, int>> allowed = moments;
    // The pair has to remain in the list of moments: erasing at the end, where find arrives
    // without a match, is undefined.
    if (recipe.interference == Interference::applicationAdded || recipe.interference == Interference::applicationRenamed)
      allowed.erase(std::find(allowed.begin(), allowed.end(), std::pair<std::string, int>("codesign", 2)));
    // The staging directory exists from the unpacking on.
    if (recipe.interference == Interference::stagingSwapped) allowed = {{"tar", 2}, {"codesign", 1}, {"lipo", 1}};
    const auto& [tool, call] = random.pick(allowed);
    recipe.tool = tool;
    recipe.call = call;
  }
  return recipe;
}

// Each candidate is the given recipe with one thing made simpler, so a caller can look for the
// smallest recipe that still fails. Every step takes something away, so repeating it comes to an
// end; the plainest recipe gives an empty list. The seed stays, because the choices for the extras
// and the interference are drawn from it.
std::vector<Recipe> smallerRecipes(const Recipe& recipe) {
  std::vector<Recipe> smaller;
  if (recipe.interference != Interference::none) {
    Recipe r = recipe;
    r.interference = Interference::none;
    r.tool.clear();
    r.call = 0;
    smaller.push_back(r);
  }
  if (recipe.package != PackageShape::good) {
    Recipe r = recipe;
    r.package = PackageShape::good;
    r.packageValue = 0;
    smaller.push_back(r);
  }
  if (recipe.places != Places::plain) {
    Recipe r = recipe;
    r.places = Places::plain;
    smaller.push_back(r);
  }
  if (recipe.download) {
    Recipe r = recipe;
    r.download = false;
    smaller.push_back(r);
  }
  // Pointers to the two members let one loop serve both trees. Each candidate lacks one change:
  // three changes give three candidates with two each.
  for (auto list : {&Recipe::application, &Recipe::data})
    for (std::size_t i = 0; i < (recipe.*list).size(); ++i) {
      Recipe r = recipe;
      (r.*list).erase((r.*list).begin() + static_cast<std::ptrdiff_t>(i));
      smaller.push_back(r);
    }
  if (recipe.withData) {
    Recipe r = recipe;
    r.withData = false;
    // Changes without a data directory would have no effect, and removing them one by one later
    // would only give candidates that behave alike.
    r.data.clear();
    smaller.push_back(r);
  }
  if (recipe.resealed) {
    Recipe r = recipe;
    r.resealed = false;
    smaller.push_back(r);
  }
  return smaller;
}

// Describes names, kinds, contents and link targets, one sorted line per entry. Modes, owners and
// times are not included, so two trees that differ only in those give the same text.
std::string manifestText(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    std::string line = it->path().lexically_relative(root).string() + " ";
    // An entry that cannot be examined still gets a line, so it cannot be taken for one that is
    // absent.
    if (lstat(path.c_str(), &st) != 0) line += "<unreadable>";
    else if (S_ISDIR(st.st_mode)) line += "directory";
    else if (S_ISLNK(st.st_mode)) line += "link:" + fs::read_symlink(path).string();
    else if (S_ISREG(st.st_mode)) line += digest(path);
    else line += "special";
    lines.push_back(line);
  }
  // A walk that breaks off adds a line of its own; otherwise a partial list could look like that
  // of a smaller tree.
  if (ec) lines.push_back("<walk failed: " + ec.message() + ">");
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Covers owners and extended attributes; placeText puts it after treeSnapshot to describe a place
// in full.
std::string ownershipText(const std::string& root) {
  std::vector<std::string> lines;
  const auto describe = [&lines](const std::string& path, const std::string& relative) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    std::string line = relative + " owner=" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    char names[4096];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    // The list holds names one after another, each ended by a zero byte. With "user.corvane.3" and
    // "user.corvane.40", at takes the values 0 and 15 and ends at 31. An error gives a negative
    // size and skips the loop.
    for (ssize_t at = 0; size > 0 && at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
      char value[4096];
      const ssize_t got = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
      // std::hash need only agree within one execution of a program, so these texts are for
      // comparing in the same process, not for storing. A value that cannot be read, or is larger
      // than the buffer, shows as a question mark.
      line += std::string(" ") + (names + at) + "=" + (got >= 0 ? std::to_string(std::hash<std::string>{}(std::string(value, static_cast<std::size_t>(got)))) : "?");
    }
    lines.push_back(line);
  };
  // The iterator starts below the root, so the root is described separately.
  describe(root, ".");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    describe(it->path().string(), it->path().lexically_relative(root).string());
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Unpacks the sample package once; the other shapes that start from the good bundle use this copy,
// and its manifest is what an accepted run should install.
PackageShelf::PackageShelf()
    : bundle_(dir_ / "bundle/Corvane.app"), outside_(dir_ / "outside"), serverRoot_(dir_ / "served") {
  makeDirs(dir_ / "bundle");
  makeDirs(serverRoot_);
  writeFile(outside_ + "/secret.txt", "nobody may write here\n");
  mustShell("tar -xzf " + shellQuoted(buildPath("sample/packages/" + Package::intel().name)) + " -C " +
            shellQuoted(dir_ / "bundle"));
  // The same bundle with one file more, sealed again: its seal holds, yet its manifest differs
  // from the package's. The staging-swapped interference puts it in place of the unpacked one.
  impostor_ = dir_ / "impostor/Corvane.app";
  makeDirs(dir_ / "impostor");
  mustShell("cp -a " + shellQuoted(bundle_) + " " + shellQuoted(impostor_));
  writeFile(impostor_ + "/Contents/Resources/impostor.txt", "not the package's\n");
  mustShell(shellQuoted(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign") + " --sign - --force --deep " +
            shellQuoted(impostor_) + " >/dev/null");
}

// Makes one archive in the given directory and says what a run should do with it. The variant
// selects the form within a shape; the seed matters only for the good package with extras.
PackageShelf::Entry PackageShelf::build(PackageShape shape, uint32_t variant, const std::string& directory,
                                        uint64_t seed) {
  makeDirs(directory);
  Entry entry;
  entry.topName = "Corvane.app";
  const std::string intel = Package::intel().name, arm = Package::arm().name;
  // The one place here that marks an entry as acceptable, together with the tree to expect. A
  // shape that does not call it keeps the defaults of Entry.
  const auto takeTree = [&entry](const std::string& bundle) {
    entry.acceptable = true;
    entry.tree = manifestText(bundle);
  };
  // Leaves the making of the archive to the Python script, which gets the shape, the variant, the
  // good bundle, the outside folder and the output path. The archive is named as the intel
  // package.
  const auto script = [&](const std::string& shapeName, const std::string& listing = "") {
    const std::string output = directory + "/" + intel;
    std::string command = "python3 " + shellQuoted(std::string(CORVANE_SOURCE_DIR) + "/tests/machines/hostile_archive.py") +
                          " " + shapeName + " " + std::to_string(variant) + " " + shellQuoted(bundle_) + " " +
                          shellQuoted(outside_) + " " + shellQuoted(output);
    if (!listing.empty()) command += " " + shellQuoted(listing);
    mustShell(command);
    entry.archive = describeArchive(output, intel);
  };
  BundleRecipe recipe;
  switch (shape) {
    case PackageShape::good:
      // The sample archive is used where it lies, so nothing is written to the directory.
      entry.archive = describeArchive(buildPath("sample/packages/" + intel), intel);
      takeTree(bundle_);
      break;
    case PackageShape::wrongArchitecture: {
      // An x86_64 bundle named as the apple-silicon package, or the other way round.
      const bool armBundle = variant % 2 == 1;
      entry.archive = describeArchive(buildPath("sample/packages/" + (armBundle ? arm : intel)), armBundle ? intel : arm);
      break;
    }
    case PackageShape::goodWithExtras: {
      // The good bundle with customer-like extras in its resources, sealed again and packed.
      const std::string bundles = directory + "/bundles", bundle = bundles + "/Corvane.app";
      makeDirs(bundles);
      mustShell("cp -a " + shellQuoted(bundle_) + " " + shellQuoted(bundle));
      Random random(seed ^ 0xE7A5ull);
      // Leaves out special files, owners, attributes, hard links and links that lead outside or
      // nowhere, so that the bundle stays one that a package may contain.
      static const std::vector<Mutation> safe = {Mutation::extraFile, Mutation::emptyFile, Mutation::deepFolder,
                                                 Mutation::wideFolder, Mutation::linkInside, Mutation::oddName,
                                                 Mutation::modes, Mutation::sparseFile};
      for (uint32_t n = 1 + random.below(3); n > 0; --n)
        applyChange(bundle + "/Contents/Resources", {random.pick(safe), static_cast<uint32_t>(random.next())}, outside_);
      // The changes may leave a bundle that codesign refuses. That is no error of the setup: the
      // archive is still packed, but not marked as acceptable.
      const bool sealed = shell(shellQuoted(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign") +
                                " --sign - --force --deep " + shellQuoted(bundle) + " >/dev/null 2>&1") == 0;
      const std::string output = directory + "/" + intel;
      mustShell("tar --sort=name -C " + shellQuoted(bundles) + " -czf " + shellQuoted(output) + " Corvane.app");
      entry.archive = describeArchive(output, intel);
      // Read after sealing, so that the files codesign wrote belong to the expected tree.
      if (sealed) takeTree(bundle);
      break;
    }
    case PackageShape::wrongIdentity:
      recipe.identifier = variant % 2 ? corvaneID + ".other" : "com.example.other";
      entry.archive = makeArchive(directory, recipe, intel);
      break;
    case PackageShape::wrongVersion:
      // Versions close to the right one, including one with a trailing space and one with a
      // further part.
      recipe.version = std::vector<std::string>{"21.8.3.0", "21.6", "21.8.3 ", "21.8.4"}[variant % 4];
      entry.archive = makeArchive(directory, recipe, intel);
      break;
    case PackageShape::brokenSeal:
      entry.archive = makeArchive(directory, recipe, intel,
                                  variant % 2 ? "printf x >> Contents/MacOS/Corvane" : "printf x > Contents/unsealed.txt");
      break;
    case PackageShape::listing: {
      const std::vector<std::string> corpus =
          entriesStartingWith(std::string(CORVANE_SOURCE_DIR) + "/fuzz/corpus/archive_listing", "");
      // The corpus must hold at least one file. archiveFor passes variants 0 to 5, so at most six
      // of its files are reached.
      script("listing", corpus[variant % corpus.size()]);
      break;
    }
    case PackageShape::bomb:
      script("bomb");
      // Bytes after the stream, or a second gzip member: what tar unpacks is the bundle alone.
      if (variant % 3 != 0) takeTree(bundle_);
      break;
    case PackageShape::beneathLink: script("beneath-link"); break;
    case PackageShape::duplicate: script("duplicate"); break;
    case PackageShape::hardLink: script("hard-link"); break;
    case PackageShape::hardLinkOut: script("hard-link-out"); break;
    case PackageShape::hugeMember: script("huge-member"); break;
    case PackageShape::twoBundles: script("two-bundles"); break;
    case PackageShape::oddMembers: script("odd-members"); break;
  }
  return entry;
}

// Returns the archive for a recipe, building each cached form at most once even when several
// threads ask for it. mutex_ guards both maps and is held briefly; a mutex for each key is held
// during the build, so different archives can be made at the same time.
PackageShelf::Entry PackageShelf::archiveFor(const Recipe& recipe, const std::string& workDirectory) {
  // Depends on the seed, so there is nothing to share: it is built in the machine's own directory,
  // without locks.
  if (recipe.package == PackageShape::goodWithExtras)
    return build(recipe.package, recipe.packageValue, workDirectory, recipe.seed);
  // How many forms each shape has; the cache holds each once.
  static const std::map<PackageShape, uint32_t> variants = {
      {PackageShape::good, 1},       {PackageShape::listing, 6},     {PackageShape::beneathLink, 3},
      {PackageShape::duplicate, 3},  {PackageShape::hardLink, 1},    {PackageShape::hardLinkOut, 2},
      {PackageShape::hugeMember, 4}, {PackageShape::bomb, 3},        {PackageShape::wrongIdentity, 2},
      {PackageShape::wrongVersion, 4}, {PackageShape::brokenSeal, 2}, {PackageShape::wrongArchitecture, 2},
      {PackageShape::twoBundles, 1}, {PackageShape::oddMembers, 5}};
  // Many values lead to one form: a listing with value 7 is 7 % 6 = 1, stored as "listing-1". A
  // shape without an entry in the table makes at() throw.
  const uint32_t variant = recipe.packageValue % variants.at(recipe.package);
  const std::string key = std::string(name(recipe.package)) + "-" + std::to_string(variant);
  std::mutex* building;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto& slot = building_[key];
    // Held by pointer, so the mutex keeps its address after mutex_ is released, whatever other
    // threads add to the map.
    if (!slot) slot = std::make_unique<std::mutex>();
    building = slot.get();
  }
  // Taken after mutex_ has been released. A thread holding a key's mutex may take mutex_, but none
  // waits for a key's mutex while holding mutex_, so they cannot block each other.
  const std::lock_guard<std::mutex> one(*building);
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Second look: a thread that waited for the key finds here what the first one built.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // If the build throws, nothing is cached and the key's mutex is released, so the next caller
  // tries again.
  Entry entry = build(recipe.package, variant, dir_ / ("cache/" + key), recipe.seed);
  const std::lock_guard<std::mutex> hold(mutex_);
  return cache_.emplace(key, entry).first->second;
}

// Empty type and options are passed as null pointers, as a bind mount uses neither. The target is
// recorded only once the mount has succeeded, so the destructor detaches nothing else.
void GeneratedMachine::mount(const std::string& source, const std::string& target, const std::string& type,
                             unsigned long flags, const std::string& options) {
  if (::mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
              options.empty() ? nullptr : options.c_str()) != 0)
    throw std::runtime_error("mount " + target + ": " + std::strerror(errno));
  mounts_.push_back(target);
}

// Keeps two kinds of path apart: application and data are what the driver is told, the real ones
// are where the trees lie when a link or a bind mount stands between. The order matters: places
// first, then the copies, the changes, the seal, the shadows, and last the interference.
GeneratedMachine::GeneratedMachine(const Recipe& r, PackageShelf& shelf)
    : recipe(r), root(dir_.path()), home(dir_ / "home") {
  const std::string support = home + "/Library/Application Support";
  std::string applications = home + "/Applications";
  std::string realApplications = applications;
  makeDirs(support);
  makeDirs(root + "/outside/folder");
  writeFile(root + "/outside/secret.txt", "nobody may write here\n");
  application = applications + "/Corvane.app";
  data = support + "/" + corvaneID;
  backupRoot = support + "/CorvaneUpdateRecovery";
  std::string realApplication = application, realData = data;

  switch (recipe.places) {
    case Places::plain:
    case Places::dataIsLink:
    case Places::dataInsideApplication:
    case Places::backupInsideData:
    case Places::smallTmpfsBackup:
    case Places::backupBoundIntoData:
      makeDirs(applications);
      break;
    case Places::linkedApplications:
      // The application is still named through the link, while its bundle and the staging
      // directories lie in Programs.
      realApplications = home + "/Programs";
      makeDirs(realApplications);
      makeSymlink("Programs", applications);
      realApplication = realApplications + "/Corvane.app";
      break;
    case Places::applicationIsLink:
      makeDirs(applications);
      makeDirs(home + "/Bundles");
      realApplication = home + "/Bundles/Corvane.app";
      break;
    case Places::smallTmpfsApplications: {
      makeDirs(applications);
      // The recipe's value picks the size: 6 % 4 = 2 gives 4m. It is mounted before the bundle is
      // copied, because a mount hides what the folder held before.
      static const char* const sizes[] = {"size=256k", "size=1m", "size=4m", "size=32m"};
      mount("tmpfs", applications, "tmpfs", 0, std::string(sizes[recipe.packageValue % 4]) + ",mode=0755");
      break;
    }
    case Places::boundApplications:
      makeDirs(applications);
      makeDirs(home + "/Apps2");
      mount(applications, home + "/Apps2", "", MS_BIND, "");
      // The second path shows the same folder, so surroundings has to omit it as well; otherwise
      // the bundle and the staging directories would appear there again.
      aliases_.push_back(home + "/Apps2");
      application = home + "/Apps2/Corvane.app";
      break;
  }
  // The build's files keep their own owner: in a user namespace that owner is nobody here.
  const std::string copyFromBuild = "cp -R -P --preserve=mode,timestamps,links ";
  mustShell(copyFromBuild + shellQuoted(buildPath("sample/Corvane.app")) + " " + shellQuoted(realApplication));
  if (recipe.places == Places::applicationIsLink) makeSymlink(realApplication, application);
  if (recipe.places == Places::dataIsLink) realData = home + "/RealData";
  // Possible only after the bundle was copied, since the data directory lies in its Contents.
  if (recipe.places == Places::dataInsideApplication) data = realData = realApplication + "/Contents/Data";
  if (recipe.withData) mustShell(copyFromBuild + shellQuoted(buildPath("sample/data")) + " " + shellQuoted(realData));
  // Made even when the recipe has no data; the link then points to nothing.
  if (recipe.places == Places::dataIsLink) makeSymlink(realData, data);
  if (recipe.places == Places::backupInsideData) backupRoot = data + "/CorvaneUpdateRecovery";
  if (recipe.places == Places::smallTmpfsBackup) {
    makeDirs(backupRoot);
    // An odd value gives 64k, an even one 2m.
    mount("tmpfs", backupRoot, "tmpfs", 0, std::string(recipe.packageValue % 2 ? "size=64k" : "size=2m") + ",mode=0755");
  }
  // The backup root and a folder within the data directory become one and the same, though their
  // paths share nothing that would show it. The data directory then exists even in a recipe
  // without data.
  if (recipe.places == Places::backupBoundIntoData) {
    makeDirs(realData + "/Archive");
    makeDirs(backupRoot);
    mount(realData + "/Archive", backupRoot, "", MS_BIND, "");
  }
  lockFile = backupRoot + "/repair.lock";
  stagingParent_ = realApplications;
  realApplication_ = realApplication;
  realData_ = realData;
  // What a hostile member's relative link or hard link reaches from the staging directory.
  writeFile(realApplications + "/outside/secret.txt", "nobody may write here either\n");

  for (const Change& change : recipe.application)
    specialFileInTrees |= applyChange(realApplication, change, root + "/outside");
  // Without changes the sample's seal still holds. The result is ignored, as some changes keep
  // codesign from working; the bundle then goes into the run as it is.
  if (recipe.resealed && !recipe.application.empty())
    shell(shellQuoted(std::string(CORVANE_TEST_TOOL_DIR) + "/codesign") + " --sign - --force --deep " +
          shellQuoted(realApplication) + " >/dev/null 2>&1");
  if (fs::exists(realData))
    for (const Change& change : recipe.data) specialFileInTrees |= applyChange(realData, change, root + "/outside");

  // Copied after all changes and before any run, with owners, modes, times and attributes kept, so
  // the shadows stand for the trees as the run finds them. They lie in a directory of their own.
  shadowApplication_ = shadowDir_ / "application";
  shadowData_ = shadowDir_ / "data";
  mustShell("cp -a " + shellQuoted(realApplication) + " " + shellQuoted(shadowApplication_));
  if (fs::exists(realData)) mustShell("cp -a " + shellQuoted(realData) + " " + shellQuoted(shadowData_));
  // The link texts are recorded now, so that a link which the run replaces or redirects shows up
  // in the comparison.
  applicationLink_ = fs::is_symlink(application) ? fs::read_symlink(application).string() : "";
  dataLink_ = fs::is_symlink(data) ? fs::read_symlink(data).string() : "";

  package = shelf.archiveFor(recipe, root + "/package");
  packageName = package.archive.name;
  if (recipe.download) {
    // The served folder is shared by all machines, so the seed and the last part of the temporary
    // directory's path keep the names apart, even for two machines of one recipe.
    packageName = "m" + std::to_string(recipe.seed) + "-" + dir_.path().substr(dir_.path().rfind('/') + 1) + "-" +
                  package.archive.name;
    servedCopy_ = shelf.serverRoot() + "/" + packageName;
    // A hard link saves copying a large archive; cp steps in where linking fails, as between two
    // file systems.
    if (::link(package.archive.path.c_str(), servedCopy_.c_str()) != 0)
      mustShell("cp " + shellQuoted(package.archive.path) + " " + shellQuoted(servedCopy_));
  }

  if (recipe.interference == Interference::none) return;
  Random random(recipe.seed ^ 0x1A7E4Full);
  // Picks a file or folder of the data directory and returns its path relative to it, so the same
  // command works on the live tree and on the shadow. Empty when there is nothing to pick.
  const auto relative = [&](bool directories) -> std::string {
    if (!fs::exists(realData)) return "";
    std::vector<std::string> entries = entriesOf(realData, directories);
    // entriesOf puts the root first, so this removes just that one.
    if (directories) entries.erase(entries.begin());  // the data directory itself
    return entries.empty() ? "" : fs::path(random.pick(entries)).lexically_relative(realData).string();
  };
  // The command runs twice, during the run and later on the shadow. A fixed time gives both files
  // the same one.
  const std::string fixTime = " && touch -h -d @1700000000 ";
  switch (recipe.interference) {
    case Interference::none: break;
    case Interference::dataAdded:
      // If writing or setting the time fails, for example on a full file system, the file is
      // removed and the command fails, so a half-made change is not counted as having come.
      interferenceCommand_ = "[ -d \"$DATA\" ] && { printf 'added during the run\\n' > \"$DATA/interloper.txt\"" + fixTime +
                             "\"$DATA/interloper.txt\" || { rm -f \"$DATA/interloper.txt\"; false; }; }";
      break;
    case Interference::dataRenamed:
      if (const std::string folder = relative(true); !folder.empty())
        interferenceCommand_ = "mv \"$DATA\"/" + shellQuoted(folder) + " \"$DATA\"/" + shellQuoted(folder + ".renamed");
      break;
    case Interference::fifoSwapped:
      if (const std::string file = relative(false); !file.empty())
        interferenceCommand_ = "rm -f \"$DATA\"/" + shellQuoted(file) + " && mkfifo \"$DATA\"/" + shellQuoted(file);
      break;
    case Interference::dataRemoved:
      if (const std::string file = relative(false); !file.empty()) interferenceCommand_ = "rm -f \"$DATA\"/" + shellQuoted(file);
      break;
    case Interference::applicationAdded:
      interferenceCommand_ = "{ printf 'added during the run\\n' > \"$APP/Contents/Resources/interloper\"" + fixTime +
                             "\"$APP/Contents/Resources/interloper\"; } || { rm -f \"$APP/Contents/Resources/interloper\"; false; }";
      break;
    case Interference::applicationRenamed:
      interferenceCommand_ = "mv \"$APP/Contents/Resources\" \"$APP/Contents/Resources.moved\"";
      break;
    // The shell expands the pattern once, before the loop, so the folders renamed to .moved are
    // not visited in turn. Their names still begin like a staging directory's, and
    // stagingDirectories lists them too.
    case Interference::stagingSwapped:
      // Another user's folder in the place of the staging directory, holding a bundle that
      // passes every check but is not the package's: the run must install what it proved.
      interferenceCommand_ = "for d in " + shellQuoted(fs::path(application).parent_path().string()) +
                             "/.corvane-upgrade-*; do [ -d \"$d\" ] || continue; mv \"$d\" \"$d.moved\" && mkdir -m 700 "
                             "\"$d\" && cp -a " + shellQuoted(shelf.impostor()) + " \"$d\"/" + shellQuoted(package.topName) +
                             "; done";
      break;
    case Interference::targetStarted:
      makeDirs(root + "/running");
      // Kept as a member, so that it lives as long as the machine and the command can start it in
      // the middle of the run.
      target = std::make_unique<TargetBundle>(root + "/running");
      interferenceCommand_ = target->startCommand();
      break;
  }
  // Nothing suitable was found in the data directory: the machine runs without interference, and
  // with no marker interferenceCame answers false.
  if (interferenceCommand_.empty()) return;
  tools.emplace();
  firedMarker_ = root + "/interference-came";
  // Wraps the tool in a script that acts only when its call count matches: with tar:2, as tar
  // starts the second time. The marker is written only if the command succeeded. The real tool
  // runs with its arguments in either case, so the repair goes on.
  tools->replace(recipe.tool, "if [ \"$CALLS\" = " + std::to_string(recipe.call) + " ]; then\n  DATA=" +
                                  shellQuoted(data) + "\n  APP=" + shellQuoted(application) + "\n  {\n  " +
                                  interferenceCommand_ + "\n  } && : > " + shellQuoted(firedMarker_) +
                                  "\nfi\nexec \"$REAL\" \"$@\"");
}

// Runs before the members are destroyed, so the mounts are gone by the time the temporary
// directories go. They are detached in reverse order, since a later one may lie on an earlier one,
// and lazily, so that an open file does not hold them.
GeneratedMachine::~GeneratedMachine() {
  target.reset();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  if (!servedCopy_.empty()) ::unlink(servedCopy_.c_str());
}

// The package comes either from the server, under the name made for this machine, or from the
// archive's path. Replaced tools add arguments of their own.
std::vector<std::string> GeneratedMachine::driverArguments(const std::string& publicBase,
                                                           const std::string& caFile) const {
  std::vector<std::string> arguments = {"--application", application, "--data", data, "--backup-root", backupRoot,
                                        "--package-name", packageName, "--package-sha", package.archive.sha,
                                        "--package-bytes", std::to_string(package.archive.bytes)};
  if (recipe.download) arguments = joined(arguments, {"--public-base", publicBase, "--ca-file", caFile});
  else arguments = joined(arguments, {"--archive", package.archive.path});
  if (tools) arguments = joined(arguments, tools->arguments());
  return arguments;
}

// Tells whether the interference took effect and, if so, repeats it on the shadows, so that the
// expected texts include a change the run did not make. Call it after the run and before
// expectedApplication or expectedData.
bool GeneratedMachine::interferenceCame() {
  if (firedMarker_.empty() || !fs::exists(firedMarker_)) return false;
  // The target started and the staging directory swapped leave the trees alone.
  if (recipe.interference != Interference::targetStarted && recipe.interference != Interference::stagingSwapped)
    mustShell("DATA=" + shellQuoted(shadowData_) + " APP=" + shellQuoted(shadowApplication_) + "\n" +
              interferenceCommand_ + " || true");
  return true;
}

namespace {
std::string placeText(const std::string& link, const std::string& tree) {
  return (link.empty() ? "" : "place is a link to " + link + "\n") + treeSnapshot(tree) + ownershipText(tree);
}
// Errors give an empty text, so a path that is gone reads the same as one that is not a link.
std::string linkAt(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(path, ec) ? fs::read_symlink(path, ec).string() : "";
}
}  // namespace

std::string GeneratedMachine::expectedApplication() const { return placeText(applicationLink_, shadowApplication_); }
std::string GeneratedMachine::expectedData() const {
  // Without data at the start there is no shadow. The real path is described instead, as in
  // liveData, so only the link is compared.
  return fs::exists(shadowData_) ? placeText(dataLink_, shadowData_) : placeText(dataLink_, realData_);
}
// The link is read anew, while the tree is read at the path fixed by the constructor; a link that
// was redirected therefore shows as a difference.
std::string GeneratedMachine::liveApplication() const { return placeText(linkAt(application), realApplication_); }
std::string GeneratedMachine::liveData() const { return placeText(linkAt(data), realData_); }

std::vector<std::string> GeneratedMachine::stagingDirectories() const {
  return entriesStartingWith(stagingParent_, ".corvane-upgrade-");
}

std::vector<std::string> GeneratedMachine::backupDirectories() const { return entriesStartingWith(backupRoot, "backup-"); }

// Omits what a run may change or is checked elsewhere, by the driver's paths as well as the real
// ones. The outside folders stay in, so a write through a link or a hostile archive member shows
// up. The staging directories are listed anew at each call.
std::string GeneratedMachine::surroundings() const {
  std::vector<std::string> omitted = {application, realApplication_, data, realData_, backupRoot,
                                      root + "/package", root + "/running", firedMarker_};
  omitted = joined(joined(omitted, aliases_), stagingDirectories());
  return treeSnapshot(root, omitted);
}

}  // namespace corvane::test
