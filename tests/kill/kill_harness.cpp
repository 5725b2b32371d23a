// kill-harness: repairs killed with SIGKILL at many points over the whole run, each on a fresh
// generated machine and with the real download from a test package server over HTTPS; after
// each kill the machine is checked (see kill_machine.h) and a new run is made on it.
//
//   kill-harness [--workers N] [--time-points N] [--per-phase N] [--minimum N] [--scale X]
//                [--budget SECONDS] [--keep DIR] [--list]
//
// The points: complete runs are timed first (as many at once as there are workers, so that
// they are timed under the load the kills see); then kills at --time-points moments spread
// evenly over a whole run and --per-phase moments spread over each phase (placed by the
// driver's timings), each a share of the run, turned into time by the latest complete runs'
// length; and at each kind of line the driver prints ("phase:", "status:", and each progress
// step's first, a middle and its last report). Line points are killed both ways (the
// driver's whole process group, and the driver alone, its tools left to finish); time points
// alternate between the two. --scale multiplies the generated bulk.
//
// --budget bounds the whole test on a small machine: when the complete runs' length says that
// the planned points would take longer than SECONDS on the workers there are, the time points
// are thinned first (to at least one per phase and as many again over the run), then the line
// points are killed one way each (alternating) instead of both; the minimum shrinks with the
// plan, in proportion. Workers default to half the processors this process may run on.
//
// Four more points kill a run whose download continues one the server cut off halfway.
// Prints the count of kill points, per phase, per way and per kind, and every violation;
// exits 1 when there is any violation, no kill during a continued download, or fewer than
// --minimum kill points (a run that ends
// before its kill is no kill point), 2 on bad usage. --keep copies the machine of each
// violation into DIR (as the kill left it, or as the new run did when only that shows it);
// --list prints every point with the phase it hit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/machine.h"
#include "platform/process.h"
#include "tests/kill/kill_machine.h"
#include "tests/support/killed_run.h"
#include "tests/server/package_server.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

struct Options {
  int workers = std::clamp(static_cast<int>(platform::usableProcessors()) / 2, 1, 8);
  int timePoints = 40;
  int perPhase = 4;
  int minimum = 100;
  double scale = 1;
  double budget = 0;  // seconds; 0: no bound
  std::string keep;
  bool list = false;
};

[[noreturn]] void badUsage(const std::string& message) {
  std::cerr << "kill-harness: " << message
            << "\nusage: kill-harness [--workers N] [--time-points N] [--per-phase N] [--minimum N] [--scale X]"
               " [--budget SECONDS] [--keep DIR] [--list]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--list") {
      options.list = true;
      continue;
    }
    if (i + 1 >= argc) badUsage(name + " needs a value");
    const std::string value = argv[++i];
    try {
      if (name == "--workers") options.workers = std::max(1, std::stoi(value));
      else if (name == "--time-points") options.timePoints = std::stoi(value);
      else if (name == "--per-phase") options.perPhase = std::stoi(value);
      else if (name == "--minimum") options.minimum = std::stoi(value);
      else if (name == "--scale") options.scale = std::stod(value);
      else if (name == "--budget") options.budget = std::stod(value);
      else if (name == "--keep") options.keep = value;
      else badUsage("unknown argument \"" + name + "\"");
    } catch (const std::logic_error&) {
      badUsage(name + " needs a number, not \"" + value + "\"");
    }
  }
  return options;
}

MachineSize scaled(double scale) {
  MachineSize size;
  const auto times = [scale](int n) { return std::max(1, static_cast<int>(std::lround(n * scale))); };
  size.dataBulkFiles = times(size.dataBulkFiles);
  size.dataSmallFiles = times(size.dataSmallFiles);
  size.applicationBulkFiles = times(size.applicationBulkFiles);
  return size;
}

// The phases in the order a run takes them, as the driver announces them ("phase: NAME").
const std::vector<std::string> runOrder = {"preflight", "backup", "package", "staging",
                                           "recheck",  "commit", "verify",  "record"};

// The kind of a line: the line itself for phases and statuses; for a progress report its step
// and whether it is the step's first, a middle or its last report. Empty for other lines.
std::string lineKind(const std::string& line) {
  if (line.starts_with("phase: ") || line.starts_with("status: ")) return line;
  if (!line.starts_with("progress: ")) return "";
  std::istringstream words(line.substr(10));
  std::string step, count;
  words >> step >> count;
  const std::size_t slash = count.find('/');
  if (slash == std::string::npos) return "";
  const std::string done = count.substr(0, slash), total = count.substr(slash + 1);
  const char* where = done == "0" ? "first" : done == total ? "last" : "middle";
  return "progress: " + step + " (" + where + ")";
}

// The phase a run was in when it died: the last one it announced.
std::string phaseAtDeath(const KilledRun& run) {
  std::string phase = "start-up";
  for (const std::string& line : run.lines)
    if (line.starts_with("phase: ")) phase = line.substr(7);
  return phase;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Calibration {
  double seconds = 0;                     // the median complete run
  std::map<std::string, double> starts;   // each phase's median start from the driver's start,
  std::map<std::string, double> lengths;  // and its median length, as shares of the whole run
  std::vector<std::string> lineKinds;     // in the order they first came
};

// How long a complete run takes under the load the kills see, which changes as the harness
// goes on: the median of the latest complete runs, the timed ones first, then each repair
// made after a kill. Any thread.
class RunLength {
 public:
  void add(double seconds) {
    const std::lock_guard<std::mutex> hold(mutex_);
    recent_.push_back(seconds);
    if (recent_.size() > 16) recent_.pop_front();
  }
  double estimate() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return median(std::vector<double>(recent_.begin(), recent_.end()));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<double> recent_;
};

struct KillPoint {
  std::string label;
  std::optional<double> share;  // by time: the share of a whole run after which to kill
  KillTrigger trigger;          // by line
  KillScope scope = KillScope::group;
  // The killed run continues the download of an earlier run on the machine, which the server
  // cut off halfway through the package.
  bool resumed = false;
};

// The package server for the whole harness: it outlives every run.
PackageServerOptions serverOptions(const MachineTemplate& machine,
                                   const TestAuthority::ServerCertificate& certificate) {
  PackageServerOptions options;
  options.root = machine.packageDirectory();
  options.certificate = certificate.certificate;
  options.key = certificate.key;
  options.lifetime = 1200;  // ends it even if this process is killed; a default run takes about a minute
  // Honours a run's request for the rest of a package an earlier run began to download.
  options.mode = "range";
  return options;
}

struct PointResult {
  const KillPoint* point = nullptr;
  bool killed = false;
  std::string phase;
  double seconds = 0;
  int orphans = 0;
  std::vector<Violation> violations;
  std::string machine;  // where it was kept, if it was
};

class Harness {
 public:
  explicit Harness(const Options& options)
      : options_(options),
        machineTemplate_(scaled(options.scale)),
        loopback_(authority_.issue("127.0.0.1")),
        server_(serverOptions(machineTemplate_, loopback_)),
        cuttingServer_([this] {
          PackageServerOptions options = serverOptions(machineTemplate_, loopback_);
          options.dropAfter = machineTemplate_.package().bytes / 2;
          return options;
        }()) {
    std::cout << "machine: " << machineTemplate_.describe() << "\n";
    KillMachine pristine(machineTemplate_);
    reference_.oldApplication = treeSnapshot(pristine.application);
    reference_.data = treeSnapshot(pristine.data);
    reference_.surroundings = surroundingsSnapshot(pristine);
  }

  int run() {
    calibrate();
    plan();
    std::cout << "kill points planned: " << points_.size() << " on " << options_.workers << " workers\n"
              << std::flush;
    std::vector<PointResult> results(points_.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < options_.workers; ++w)
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < points_.size();) results[i] = killAt(i);
      });
    for (std::thread& worker : workers) worker.join();
    return report(results);
  }

 private:
  std::vector<std::string> driverArguments(const KillMachine& machine, const PackageServer& server) const {
    return joined(joined(machine.locationArguments(), machineTemplate_.packageArguments()),
                  {"--public-base", server.publicBase(), "--ca-file", authority_.certificateFile()});
  }
  std::vector<std::string> driverArguments(const KillMachine& machine) const { return driverArguments(machine, server_); }

  // Complete runs, one per worker at once; each must succeed and pass every check.
  void calibrate() {
    struct Timed {
      KilledRun run;
      std::string application;
      std::vector<Violation> violations;
    };
    std::vector<Timed> timed(static_cast<std::size_t>(options_.workers));
    std::vector<std::thread> threads;
    for (Timed& slot : timed)
      threads.emplace_back([&, slot = &slot] {
        KillMachine machine(machineTemplate_);
        slot->run = runAndKill(joined(driverArguments(machine), {"--progress", "--phases", "--timings"}), {},
                               KillScope::group, machine.lockFile);
        slot->application = treeSnapshot(machine.application);
      });
    for (std::thread& thread : threads) thread.join();

    std::vector<double> seconds;
    std::map<std::string, std::vector<double>> starts, lengths;
    for (const Timed& slot : timed) {
      if (slot.run.exitCode != 0) {
        std::string output;
        for (const std::string& line : slot.run.lines) output += "  " + line + "\n";
        throw std::runtime_error("a complete run failed:\n" + output);
      }
      if (slot.application != timed.front().application)
        throw std::runtime_error("two complete runs installed different bundles");
      seconds.push_back(slot.run.seconds);
      // The driver's start-up is what its phases' timings leave of the whole run.
      double at = slot.run.seconds;
      std::vector<std::pair<std::string, double>> phases;
      for (const std::string& line : slot.run.lines) {
        if (!line.starts_with("timing: ")) continue;
        std::istringstream words(line.substr(8));
        std::string name;
        double length = 0;
        words >> name >> length;
        phases.emplace_back(name, length);
        at -= length;
      }
      for (const auto& [name, length] : phases) {
        starts[name].push_back(at);
        lengths[name].push_back(length);
        at += length;
      }
      for (const std::string& line : slot.run.lines) {
        const std::string kind = lineKind(line);
        if (!kind.empty() && std::find(calibration_.lineKinds.begin(), calibration_.lineKinds.end(), kind) ==
                                 calibration_.lineKinds.end())
          calibration_.lineKinds.push_back(kind);
      }
    }
    calibration_.seconds = median(seconds);
    for (double length : seconds) runLength_.add(length);
    for (const std::string& phase : runOrder) {
      calibration_.starts[phase] = median(starts[phase]) / calibration_.seconds;
      calibration_.lengths[phase] = median(lengths[phase]) / calibration_.seconds;
    }
    reference_.newApplication = timed.front().application;

    std::printf("complete run: %.3f s (median of %d at once):", calibration_.seconds, options_.workers);
    for (const std::string& phase : runOrder)
      std::printf(" %s %.3f", phase.c_str(), calibration_.lengths[phase] * calibration_.seconds);
    std::printf("\n");
  }

  void plan() {
    const auto byTime = [this](double share, const std::string& where) {
      KillPoint point;
      char label[96];
      std::snprintf(label, sizeof label, "at %.2f%% of the run%s", share * 100, where.c_str());
      point.label = label;
      point.share = share;
      point.scope = timePoints_++ % 2 == 0 ? KillScope::group : KillScope::driverOnly;
      points_.push_back(point);
    };
    int timePoints = options_.timePoints, perPhase = options_.perPhase;
    bool lineBothWays = true;
    minimum_ = options_.minimum;
    const int phases = static_cast<int>(runOrder.size());
    const int lines = static_cast<int>(calibration_.lineKinds.size());
    const int planned = timePoints + phases * perPhase + 2 * lines;
    // One point costs about three complete runs' time on its worker (as measured here: the
    // machine's copy, the killed run, the checks and the next run, under the kills' load).
    const int affordable =
        options_.budget > 0 ? static_cast<int>(options_.budget * options_.workers / (3 * calibration_.seconds)) : planned;
    if (affordable < planned) {
      int timeAllowed = affordable - 2 * lines;
      if (timeAllowed < 2 * phases) {
        lineBothWays = false;
        timeAllowed = affordable - lines;
      }
      timeAllowed = std::max(timeAllowed, 2 * phases);
      if (timeAllowed < timePoints + phases * perPhase) {
        perPhase = std::clamp(timeAllowed / (2 * phases), 1, perPhase);
        timePoints = std::max(phases, timeAllowed - phases * perPhase);
      }
      const int thinned = timePoints + phases * perPhase + (lineBothWays ? 2 : 1) * lines;
      minimum_ = static_cast<int>(static_cast<long long>(minimum_) * thinned / planned);
      std::printf("budget %.0f s: %d points planned instead of %d (complete run %.3f s, %d workers), minimum %d\n",
                  options_.budget, thinned, planned, calibration_.seconds, options_.workers, minimum_);
    }

    for (int i = 0; i < timePoints; ++i) byTime((i + 0.5) / timePoints, "");
    for (const std::string& phase : runOrder)
      for (int i = 0; i < perPhase; ++i)
        byTime(calibration_.starts[phase] + calibration_.lengths[phase] * (i + 0.5) / perPhase,
               " (in " + phase + ")");

    for (std::size_t k = 0; k < calibration_.lineKinds.size(); ++k)
      for (KillScope scope : {KillScope::group, KillScope::driverOnly}) {
        if (!lineBothWays && (k % 2 == 0) != (scope == KillScope::group)) continue;
        const std::string& kind = calibration_.lineKinds[k];
        KillPoint point;
        point.label = "at \"" + kind + "\"";
        point.trigger.line = [kind](const std::string& line) { return lineKind(line) == kind; };
        point.scope = scope;
        points_.push_back(point);
      }

    // During a download that continues a cut one: at its first report (the bytes it continues
    // from) and at its next (the rest under way, or its end), both ways.
    for (const int report : {1, 2})
      for (KillScope scope : {KillScope::group, KillScope::driverOnly}) {
        KillPoint point;
        point.label = "at report " + std::to_string(report) + " of a resumed download";
        point.trigger.line = [report, seen = std::make_shared<int>(0)](const std::string& line) {
          return line.starts_with("progress: downloading ") && ++*seen == report;
        };
        point.scope = scope;
        point.resumed = true;
        points_.push_back(point);
      }
  }

  PointResult killAt(std::size_t index) {
    const KillPoint& point = points_[index];
    PointResult result;
    result.point = &point;
    try {
      KillMachine machine(machineTemplate_);
      const std::vector<std::string> arguments = driverArguments(machine);
      int runsBefore = 1;
      if (point.resumed) {
        const KilledRun cut = runAndKill(driverArguments(machine, cuttingServer_), {}, KillScope::group, machine.lockFile);
        const auto backups = machine.backupDirectories();
        const std::string partial =
            backups.empty() ? "" : backups.front() + "/." + machineTemplate_.package().name + ".partial";
        if (cut.exitCode != 1 || backups.size() != 1 || !fs::exists(partial) ||
            static_cast<int64_t>(fs::file_size(partial)) != machineTemplate_.package().bytes / 2)
          result.violations.push_back({"a cut download leaves half the package for the next run",
                                       "exit " + std::to_string(cut.exitCode) + ", " +
                                           std::to_string(backups.size()) + " backups"});
        runsBefore = 2;
      }
      KillTrigger trigger = point.trigger;
      if (point.share)
        trigger.after = std::chrono::microseconds(std::llround(*point.share * runLength_.estimate() * 1e6));
      const KilledRun run =
          runAndKill(joined(arguments, {"--progress", "--phases"}), trigger, point.scope, machine.lockFile);
      result.killed = run.killed;
      result.phase = phaseAtDeath(run);
      result.seconds = run.seconds;
      result.orphans = run.orphans;
      if (run.hung) result.violations.push_back({"the run ends", "still running after two minutes"});
      for (const std::string& holder : run.lockHolders)
        result.violations.push_back({"a new run takes the lock at once", "the driver's tool " + holder +
                                                                             " holds the repair lock's file open"});
      const Installed installed = inspect(machine, reference_, runsBefore, result.violations);
      // Kept as the kill left it, or else as the new run left it, whichever first shows a fault.
      const auto keep = [&](const char* when) {
        if (options_.keep.empty() || result.violations.empty() || !result.machine.empty()) return;
        result.machine = options_.keep + "/point-" + std::to_string(index) + "-" + when;
        platform::runProcess("/bin/cp", {"-a", machine.root, result.machine});
      };
      keep("after-kill");
      if (const auto repaired = checkNextRun(machine, reference_, installed, runsBefore, arguments, result.violations))
        runLength_.add(*repaired);
      keep("after-next-run");
    } catch (const std::exception& error) {
      result.violations.push_back({"the harness completes the point", error.what()});
    }
    return result;
  }

  int report(const std::vector<PointResult>& results) {
    int killed = 0, endedFirst = 0, violations = 0, orphaned = 0, resumed = 0;
    std::map<std::string, int> perPhase, perScope, perKind;
    for (const PointResult& result : results) {
      violations += static_cast<int>(result.violations.size());
      if (!result.killed) {
        ++endedFirst;
        continue;
      }
      ++killed;
      ++perPhase[result.phase];
      ++perScope[scopeName(result.point->scope)];
      ++perKind[result.point->share ? "by time" : "by line"];
      if (result.point->resumed && result.phase == "package") ++resumed;
      if (result.point->scope == KillScope::driverOnly && result.orphans > 0) ++orphaned;
    }

    std::printf("kill points: %d (%d planned; %d runs ended before their kill)\n", killed,
                static_cast<int>(results.size()), endedFirst);
    std::printf("  per phase:");
    for (const std::string& phase : joined({"start-up"}, runOrder))
      std::printf(" %s %d", phase.c_str(), perPhase[phase]);
    std::printf("\n  per way: group %d, driver alone %d (%d of them had tools running)\n", perScope["group"],
                perScope["driver alone"], orphaned);
    std::printf("  per kind: by time %d, by line %d; %d during a download that continued a cut one\n",
                perKind["by time"], perKind["by line"], resumed);
    if (options_.list)
      for (const PointResult& result : results)
        std::printf("  %-58s %-12s %-10s %.3f s, %d tools after the driver\n", result.point->label.c_str(),
                    scopeName(result.point->scope), result.killed ? result.phase.c_str() : "(ended)", result.seconds,
                    result.orphans);
    std::printf("violations: %d\n", violations);
    for (const PointResult& result : results) {
      for (const Violation& violation : result.violations) {
        std::printf("  kill %s (%s, %s, %.3f s): %s: %s\n", result.point->label.c_str(),
                    scopeName(result.point->scope), result.killed ? ("in " + result.phase).c_str() : "not killed",
                    result.seconds, violation.invariant.c_str(), violation.details.c_str());
      }
      if (!result.machine.empty()) std::printf("    machine kept in %s\n", result.machine.c_str());
    }
    if (killed < minimum_) std::printf("fewer kill points than %d\n", minimum_);
    if (resumed == 0) std::printf("no kill during a download that continued a cut one\n");
    return violations == 0 && killed >= minimum_ && resumed > 0 ? 0 : 1;
  }

  Options options_;
  MachineTemplate machineTemplate_;
  TestAuthority authority_;
  TestAuthority::ServerCertificate loopback_;
  PackageServer server_;
  PackageServer cuttingServer_;  // the same packages, each body cut off halfway
  Reference reference_;
  Calibration calibration_;
  RunLength runLength_;
  std::vector<KillPoint> points_;
  int timePoints_ = 0;
  int minimum_ = 0;
};

}  // namespace
}  // namespace corvane::test

int main(int argc, char** argv) {
  using namespace corvane::test;
  const Options options = parse(argc, argv);
  try {
    adoptOrphans();
    Harness harness(options);
    return harness.run();
  } catch (const std::exception& error) {
    std::cerr << "kill-harness: " << error.what() << "\n";
    return 1;
  }
}
