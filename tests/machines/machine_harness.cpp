// machine-harness: customer machines and update packages generated from seeds (see
// generated_machine.h), each repaired once through repair-driver under a time bound, with one
// interference during the run from a stand-in tool, and the repair's promises checked after it:
//
// - a success installs exactly the package's tree (its manifest), leaves the data as it was,
//   reports every status, and writes a right result.json and a whole repair.log; it never
//   installs a package the contract refuses, nor repairs trees that hold a special file;
// - a failure leaves the application and the data as they were (with the interference, if it
//   came, applied to them), tells the operator in a Chinese sentence and writes no record;
// - always: no hang past the bound, no crash or sanitizer report, nothing written outside the
//   run's places, the repair lock free afterwards, the log ending with a whole line, the
//   staging directory holding the bundle alone.
//
//   machine-harness [--short] [--fixed K] [--new N] [--fresh] [--machines N] [--minutes M]
//                   [--from SEED] [--seed N]... [--recipe TEXT] [--workers N] [--limit SECONDS]
//                   [--known-faults] [--off SHAPE]... [--no-shrink] [--list]
//
// --short runs the fixed seeds (the first K with --fixed) and N new ones (--new, default 8).
// New seeds are drawn at random and printed, except when CI=true, where they are derived from
// a fixed value unless --fresh says otherwise. --machines and --minutes run the long mode:
// seeds from --from on (default: drawn and printed), until N machines or M minutes. --seed
// runs one seed again, --recipe one recipe (as a shrink prints it).
//
// Shapes that trigger faults known and not yet mended stay out unless --known-faults is given
// (the table knownFaults below says which and why); --off leaves out more. A machine that
// breaks a promise prints its seed ("seed N") and is shrunk to a smaller recipe that still
// breaks it (unless --no-shrink). Exits 1 when any promise was broken, 2 on bad usage.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "tests/machines/generated_machine.h"
#include "tests/server/package_server.h"
#include "tests/support/killed_run.h"
#include "tests/support/machine_checks.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// Shapes that trigger product faults known and not yet mended: out of every draw unless
// --known-faults. Each row says why; when a fault is mended, its row goes.
struct KnownFault {
  const char* shape;
  const char* why;
};
const std::vector<KnownFault> knownFaults = {};

// The fixed seeds of the short pass: the first 240 seeds, each drawn as every run draws it (so a
// seed's machine changes when a shape is switched on or off, or when mounts or owners are not
// to be had; the reproduction line names the switch).
const std::vector<uint64_t> fixedSeeds = [] {
  std::vector<uint64_t> seeds;
  for (uint64_t seed = 1; seed <= 240; ++seed) seeds.push_back(seed);
  return seeds;
}();

struct Options {
  bool shortPass = false;
  std::size_t fixed = fixedSeeds.size();
  int fresh = 8;
  bool forceFresh = false;
  long machines = 0;
  double minutes = 0;
  std::optional<uint64_t> from;
  std::vector<uint64_t> seeds;
  std::vector<std::string> recipes;
  int workers = std::clamp(static_cast<int>(platform::usableProcessors()) / 2, 1, 8);
  int limit = 60;
  bool knownFaults = false;
  std::set<std::string> off;
  bool shrink = true;
  bool list = false;
};

[[noreturn]] void badUsage(const std::string& message) {
  std::cerr << "machine-harness: " << message
            << "\nusage: machine-harness [--short] [--fixed K] [--new N] [--fresh] [--machines N] [--minutes M]"
               " [--from SEED] [--seed N]... [--recipe TEXT] [--workers N] [--limit SECONDS] [--known-faults]"
               " [--off SHAPE]... [--no-shrink] [--list]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--short") options.shortPass = true;
    else if (name == "--fresh") options.forceFresh = true;
    else if (name == "--known-faults") options.knownFaults = true;
    else if (name == "--no-shrink") options.shrink = false;
    else if (name == "--list") options.list = true;
    else {
      if (i + 1 >= argc) badUsage(name + " needs a value");
      const std::string value = argv[++i];
      try {
        if (name == "--fixed") options.fixed = std::min<std::size_t>(std::stoul(value), fixedSeeds.size());
        else if (name == "--new") options.fresh = std::stoi(value);
        else if (name == "--machines") options.machines = std::stol(value);
        else if (name == "--minutes") options.minutes = std::stod(value);
        else if (name == "--from") options.from = std::stoull(value);
        else if (name == "--seed") options.seeds.push_back(std::stoull(value));
        else if (name == "--recipe") options.recipes.push_back(value);
        else if (name == "--workers") options.workers = std::max(1, std::stoi(value));
        else if (name == "--limit") options.limit = std::max(1, std::stoi(value));
        else if (name == "--off") options.off.insert(value);
        else badUsage("unknown argument \"" + name + "\"");
      } catch (const std::logic_error&) {
        badUsage(name + " needs a number, not \"" + value + "\"");
      }
    }
  }
  return options;
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Where this harness may mount: as root, in a mount namespace of its own, so that nothing it
// mounts is seen outside; as a user, in a user namespace where it is root (its own files then
// have one owner only, so the owner shapes are out). Says what it could not get.
struct Privileges {
  bool mounts = false;
  bool owners = false;
  std::string note;
};

Privileges privateNamespace() {
  Privileges got;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid == 0) {
    got.owners = true;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      got.mounts = true;
    else got.note = std::string("no private mount namespace (") + std::strerror(errno) + "): mount shapes out";
    return got;
  }
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    got.note = std::string("no user namespace (") + std::strerror(errno) + "): mount and owner shapes out";
    return got;
  }
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
  };
  if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    got.note = "the user namespace could not be set up: mount and owner shapes out";
    return got;
  }
  got.mounts = true;
  got.note = "as a user, in a user namespace: owner shapes out (one owner only)";
  return got;
}

struct Result {
  Recipe recipe;
  std::string outcome;  // "repaired", "refused: SENTENCE", "hung", "crashed"
  bool interferenceCame = false;
  double seconds = 0;
  std::vector<Violation> violations;
  std::string output;
};

// A refusal's sentence without what names one machine (paths, the special file's name).
std::string outcomeKind(const std::string& sentence) {
  std::string kind = sentence;
  if (const std::size_t colon = kind.find("："); colon != std::string::npos && kind.starts_with("数据中存在特殊文件"))
    kind = kind.substr(0, colon + 3) + "…";
  if (const std::size_t slash = kind.find('/'); slash != std::string::npos) kind = kind.substr(0, slash) + "…";
  return kind;
}

bool chineseSentence(const std::string& text) {
  bool han = false;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(text[i]);
    if (a >= 0xE4 && a <= 0xE9) han = true;  // U+4E00..U+9FFF
  }
  // A fixed sentence, or one that names what it found after its colon (a path, a tool).
  return han && (text.ends_with("。") || text.find("：") != std::string::npos);
}

class Harness {
 public:
  Harness(const Options& options, const Privileges& privileges)
      : options_(options), loopback_(authority_.issue("127.0.0.1")), server_(serverOptions()) {
    shapes_.mounts = privileges.mounts;
    shapes_.owners = privileges.owners;
    shapes_.off = options.off;
    if (!options.knownFaults)
      for (const KnownFault& fault : knownFaults) shapes_.off.insert(fault.shape);
    shelfOutside_ = treeSnapshot(shelf_.outside());
  }

  const Shapes& shapes() const { return shapes_; }

  Result runMachine(const Recipe& recipe) {
    Result result;
    result.recipe = recipe;
    std::shared_lock<std::shared_mutex> shared(exclusive_, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(exclusive_, std::defer_lock);
    if (recipe.exclusive()) alone.lock();
    else shared.lock();
    try {
      GeneratedMachine machine(recipe, shelf_);
      check(machine, result);
    } catch (const std::exception& error) {
      result.outcome = "harness error";
      result.violations.push_back({"the harness completes the machine", error.what()});
    }
    return result;
  }

  // The smallest recipe found that still breaks one of the promises `failed` broke.
  Recipe shrink(const Result& failed) {
    std::set<std::string> broken;
    for (const Violation& violation : failed.violations) broken.insert(violation.invariant);
    Recipe current = failed.recipe;
    for (int attempts = 0; attempts < 80;) {
      bool smaller = false;
      for (const Recipe& candidate : smallerRecipes(current)) {
        ++attempts;
        const Result result = runMachine(candidate);
        const bool same = std::any_of(result.violations.begin(), result.violations.end(),
                                      [&](const Violation& v) { return broken.count(v.invariant) != 0; });
        if (same) {
          current = candidate;
          smaller = true;
          break;
        }
      }
      if (!smaller) break;
    }
    return current;
  }

 private:
  PackageServerOptions serverOptions() {
    PackageServerOptions options;
    options.root = shelf_.serverRoot();
    options.certificate = loopback_.certificate;
    options.key = loopback_.key;
    options.lifetime = 24 * 3600;
    return options;
  }

  void check(GeneratedMachine& machine, Result& result) {
    std::vector<Violation>& found = result.violations;
    const std::string surroundings = machine.surroundings();
    const KilledRun run = runAndKill(machine.driverArguments(server_.publicBase(), authority_.certificateFile()), {},
                                     KillScope::group, machine.lockFile, std::chrono::seconds(options_.limit));
    result.seconds = run.seconds;
    result.interferenceCame = machine.interferenceCame();
    std::string outcome;
    std::vector<std::string> statuses;
    for (const std::string& line : run.lines) {
      result.output += line + "\n";
      if (line.starts_with("ok: ")) outcome = line.substr(4);
      else if (line.starts_with("error: ")) outcome = line.substr(7);
      else if (line.starts_with("status: ")) statuses.push_back(line.substr(8));
    }
    const bool sanitizer = result.output.find("Sanitizer") != std::string::npos ||
                           result.output.find("runtime error:") != std::string::npos;
    if (run.hung) {
      result.outcome = "hung";
      found.push_back({"never a hang past the bound", "still running after " + std::to_string(options_.limit) + " s"});
    } else if ((run.exitCode != 0 && run.exitCode != 1) || sanitizer) {
      result.outcome = "crashed";
      found.push_back({"never a crash or sanitizer report",
                       "exit " + std::to_string(run.exitCode) + ":\n" + result.output.substr(0, 4000)});
    } else if (run.exitCode == 0) {
      result.outcome = "repaired";
      if (!machine.package.acceptable)
        found.push_back({"a package the contract refuses is never installed",
                         std::string("the ") + name(machine.recipe.package) + " package was installed"});
      else if (const std::string installed = manifestText(machine.application); installed != machine.package.tree)
        found.push_back({"a success installs exactly the package's tree", treeDifference(machine.package.tree, installed)});
      if (machine.specialFileInTrees)
        found.push_back({"a tree holding a special file is never repaired", "the machine was built with one"});
      if (const std::string data = machine.liveData(), expected = machine.expectedData(); data != expected)
        found.push_back({"a success leaves the data unchanged", treeDifference(expected, data)});
      if (statuses != successStatuses())
        found.push_back({"a success reports every status", result.output});
      checkRecord(machine, outcome, found);
    } else {
      result.outcome = "refused: " + outcomeKind(outcome);
      if (const std::string application = machine.liveApplication(), expected = machine.expectedApplication();
          application != expected)
        found.push_back({"a failure leaves the application unchanged", treeDifference(expected, application)});
      if (const std::string data = machine.liveData(), expected = machine.expectedData(); data != expected)
        found.push_back({"a failure leaves the data unchanged", treeDifference(expected, data)});
      if (!chineseSentence(outcome))
        found.push_back({"a failure tells the operator in a Chinese sentence", "\"" + outcome + "\""});
      for (const std::string& backup : machine.backupDirectories())
        if (fs::exists(backup + "/result.json"))
          found.push_back({"a failure writes no result record", backup + "/result.json"});
    }
    if (const std::string after = machine.surroundings(); after != surroundings)
      found.push_back({"never a write outside the run's places", treeDifference(surroundings, after)});
    if (const std::string outside = treeSnapshot(shelf_.outside()); outside != shelfOutside_)
      found.push_back({"never a write outside the run's places", "the shared folder outside:" +
                                                                     treeDifference(shelfOutside_, outside)});
    checkLockFree(machine.lockFile, found);
    checkLogsEndWhole(machine.backupDirectories(), found);
    checkLogLines(machine.backupDirectories(), found);
    // A swapped staging directory leaves the moved one beside it: the interferer's, not the run's.
    const int runs = machine.recipe.interference == Interference::stagingSwapped && result.interferenceCame ? 2 : 1;
    checkStagingDirectories(machine.stagingDirectories(), runs, {machine.package.topName}, found);
    if (!found.empty() && machine.recipe.exclusive()) found.back().details += bundleProcesses();
  }

  // A run that was not cut short writes its log in whole records, each a timed line: a name
  // with a line break in it must not start a line of its own.
  static void checkLogLines(const std::vector<std::string>& backups, std::vector<Violation>& found) {
    for (const std::string& backup : backups) {
      const std::string log = backup + "/repair.log";
      if (!fs::exists(log)) continue;
      std::istringstream lines(readFile(log));
      for (std::string line; std::getline(lines, line);)
        if (!beginsTimedLine(line) || line.size() < 25) {
          found.push_back({"the run's log holds one timed line per record", log + ": \"" + line.substr(0, 200) + "\""});
          break;
        }
    }
  }

  void checkRecord(const GeneratedMachine& machine, const std::string& backup, std::vector<Violation>& found) {
    const std::string invariant = "a success writes a right result.json and repair.log";
    try {
      const nlohmann::json record = nlohmann::json::parse(readFile(backup + "/result.json"));
      if (record.at("success") != true || record.at("to") != "21.8.3" || record.at("from") != "21.6" ||
          record.at("archiveSHA256") != machine.package.archive.sha || record.at("application") != machine.application ||
          record.at("dataUnchanged") != true || record.at("backup") != backup)
        found.push_back({invariant, "result.json: " + record.dump()});
    } catch (const std::exception& error) {
      found.push_back({invariant, std::string("result.json cannot be read: ") + error.what()});
    }
    const std::string log = backup + "/repair.log";
    if (!fs::exists(log) || readFile(log).find("结果：已完成") == std::string::npos)
      found.push_back({invariant, log + " is missing or does not record the success"});
  }

  Options options_;
  Shapes shapes_;
  PackageShelf shelf_;
  TestAuthority authority_;
  TestAuthority::ServerCertificate loopback_;
  PackageServer server_;
  std::string shelfOutside_;
  std::shared_mutex exclusive_;
};

struct Plan {
  std::vector<Recipe> recipes;  // runs these, then ...
  bool endless = false;         // ... draws seeds from `next` on until the count or the time
  uint64_t next = 0;
};

void report(const std::vector<Result>& results, Harness& harness, const Options& options, double seconds) {
  std::map<std::string, int> outcomes, invariants, places, packages, interferences, mutations;
  int violations = 0, failedMachines = 0, came = 0;
  for (const Result& result : results) {
    ++outcomes[result.outcome];
    ++places[name(result.recipe.places)];
    ++packages[std::string(name(result.recipe.package)) + (result.recipe.download ? " (downloaded)" : "")];
    ++interferences[std::string(name(result.recipe.interference)) +
                    (result.recipe.interference == Interference::none ? ""
                     : result.interferenceCame                        ? " (came)"
                                                                      : " (its moment never came)")];
    came += result.interferenceCame;
    for (const auto* list : {&result.recipe.application, &result.recipe.data})
      for (const Change& change : *list) ++mutations[name(change.kind)];
    violations += static_cast<int>(result.violations.size());
    failedMachines += !result.violations.empty();
    for (const Violation& violation : result.violations) ++invariants[violation.invariant];
  }
  const auto table = [](const char* title, const std::map<std::string, int>& counts) {
    std::vector<std::pair<int, std::string>> rows;
    for (const auto& [key, count] : counts) rows.emplace_back(-count, key);
    std::sort(rows.begin(), rows.end());
    std::printf("%s:\n", title);
    for (const auto& [count, key] : rows) std::printf("  %6d  %s\n", -count, key.c_str());
  };
  std::printf("machines tried: %zu in %.0f s on %d workers\n", results.size(), seconds, options.workers);
  table("outcomes", outcomes);
  table("places", places);
  table("packages", packages);
  table("interferences", interferences);
  table("changes to the trees (all machines together)", mutations);
  std::printf("violations: %d on %d machines\n", violations, failedMachines);
  for (const auto& [invariant, count] : invariants) std::printf("  %6d  %s\n", count, invariant.c_str());
  for (const Result& result : results) {
    if (result.violations.empty()) continue;
    std::printf("\nseed %llu: %s\n  recipe: %s\n  outcome: %s\n", static_cast<unsigned long long>(result.recipe.seed),
                result.violations.front().invariant.c_str(), result.recipe.text().c_str(), result.outcome.c_str());
    for (const Violation& violation : result.violations)
      std::printf("  %s: %s\n", violation.invariant.c_str(), violation.details.c_str());
    if (options.shrink) {
      const Recipe smallest = harness.shrink(result);
      std::printf("  shrunk to: machine-harness --recipe '%s'\n", smallest.text().c_str());
    }
    // A seed reproduces the machine it draws; a recipe given whole (a shrunk one) is its own line.
    const char* flag = options.knownFaults ? " --known-faults" : "";
    if (drawRecipe(result.recipe.seed, harness.shapes()).text() == result.recipe.text())
      std::printf("  reproduce: machine-harness --seed %llu%s\n", static_cast<unsigned long long>(result.recipe.seed), flag);
    else
      std::printf("  reproduce: machine-harness --recipe '%s'%s\n", result.recipe.text().c_str(), flag);
  }
}

int run(const Options& options, const Privileges& privileges) {
  Harness harness(options, privileges);
  Plan plan;
  std::vector<uint64_t> seeds = options.seeds;
  if (options.shortPass) {
    seeds.insert(seeds.end(), fixedSeeds.begin(), fixedSeeds.begin() + static_cast<std::ptrdiff_t>(options.fixed));
    const char* ci = std::getenv("CI");
    const bool fixedValue = ci && std::string(ci) == "true" && !options.forceFresh;
    const uint64_t base = fixedValue ? 0x5EEDC0DEull : std::random_device{}() * 0x100000000ull + std::random_device{}();
    std::printf("new seeds (%s):", fixedValue ? "CI=true: derived from a fixed value" : "drawn at random");
    for (int i = 0; i < options.fresh; ++i) {
      const uint64_t seed = mix(base + static_cast<uint64_t>(i)) % 1000000000000ull;
      seeds.push_back(seed);
      std::printf(" %llu", static_cast<unsigned long long>(seed));
    }
    std::printf("\n");
  }
  for (uint64_t seed : seeds) plan.recipes.push_back(drawRecipe(seed, harness.shapes()));
  for (const std::string& text : options.recipes) plan.recipes.push_back(Recipe::parse(text));
  if (options.machines > 0 || options.minutes > 0) {
    plan.endless = true;
    plan.next = options.from ? *options.from : (std::random_device{}() % 1000000) * 1000000ull;
    std::printf("long mode: seeds from %llu on\n", static_cast<unsigned long long>(plan.next));
  }
  if (plan.recipes.empty() && !plan.endless) badUsage("nothing to run: --short, --machines, --minutes, --seed or --recipe");
  if (!privileges.note.empty()) std::printf("note: %s\n", privileges.note.c_str());
  for (const KnownFault& fault : knownFaults)
    std::printf("shape %s %s: %s\n", fault.shape, options.knownFaults ? "on" : "off", fault.why);
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::mutex mutex;
  std::vector<Result> results;
  std::size_t nextRecipe = 0;
  uint64_t nextSeed = plan.next;
  const auto take = [&]() -> std::optional<Recipe> {
    const std::lock_guard<std::mutex> hold(mutex);
    if (nextRecipe < plan.recipes.size()) return plan.recipes[nextRecipe++];
    if (!plan.endless) return std::nullopt;
    const long begun = static_cast<long>(nextRecipe + (nextSeed - plan.next));
    if (options.machines > 0 && begun >= options.machines + static_cast<long>(plan.recipes.size())) return std::nullopt;
    if (options.minutes > 0 && elapsed() > options.minutes * 60) return std::nullopt;
    return drawRecipe(nextSeed++, harness.shapes());
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < options.workers; ++w)
    workers.emplace_back([&] {
      while (const std::optional<Recipe> recipe = take()) {
        Result result = harness.runMachine(*recipe);
        const std::lock_guard<std::mutex> hold(mutex);
        if (options.list || !result.violations.empty())
          std::printf("%s %-8s %.2f s  %s -> %s\n", result.violations.empty() ? "ok  " : "FAIL",
                      ("seed " + std::to_string(recipe->seed)).c_str(), result.seconds, recipe->text().c_str(),
                      result.outcome.c_str());
        if (results.size() % 500 == 499) std::printf("... %zu machines, %.0f s\n", results.size() + 1, elapsed());
        std::fflush(stdout);
        results.push_back(std::move(result));
      }
    });
  for (std::thread& worker : workers) worker.join();
  report(results, harness, options, elapsed());
  return std::any_of(results.begin(), results.end(), [](const Result& r) { return !r.violations.empty(); }) ? 1 : 0;
}

}  // namespace
}  // namespace corvane::test

int main(int argc, char** argv) {
  using namespace corvane::test;
  const Options options = parse(argc, argv);
  try {
    // Before any thread: a user namespace cannot be entered by a process with threads.
    const Privileges privileges = privateNamespace();
    adoptOrphans();
    return run(options, privileges);
  } catch (const std::exception& error) {
    std::cerr << "machine-harness: " << error.what() << "\n";
    return 1;
  }
}
