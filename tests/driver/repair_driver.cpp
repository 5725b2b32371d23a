// repair-driver: runs one repair as the operator's program would, from the command line, so that
// tests and benchmarks can drive the whole transaction as a real caller. A test program: built
// into the build tree's bin/, never installed.
//
// Prints every status message as "status: TEXT", then "ok: BACKUP-DIRECTORY" (exit 0) or
// "error: TEXT" (exit 1), TEXT being what the operator would read. Bad usage: exit 2. With
// --progress, the progress reports come between the status lines, in the order the run made
// them, as "progress: STEP DONE/TOTAL UNIT PERCENT% LINE": STEP as progressStepName gives it,
// TOTAL "?" while not known, UNIT bytes, files or steps, PERCENT the whole run's share done
// (one decimal), LINE the operator's line under the bar. With --phases, "phase: NAME" comes as
// each phase begins, before anything the phase prints. Once the run has a log (repair.log in its
// backup directory), "log: PATH" comes just before the last line.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/repair_error.h"
#include "engine/repair.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "primitives/host.h"

namespace {

// Turns one command line into a single corvane::Repair run and reports it on standard output. main
// parses the arguments, derives the engine options and the package from them, and calls perform
// once. Mistakes in the options end the process through badUsage while those objects are still
// being built, so a badly spelled call never reaches perform. The hooks and callbacks print during
// the run or fill main's local variables by reference; main reads those variables once perform has
// returned or thrown, which puts timings, log path and outcome after everything the run printed.
const char* const usage = R"(usage: repair-driver --application PATH --data PATH --backup-root PATH [options]

  --package intel|arm        catalogue package (default: this machine's)
  --package-name N --package-sha S --package-bytes B
                             any package instead (all three together)
  --archive PATH             install this local archive instead of downloading
  --public-base URL          package server base location (ends in "/")
  --ca-file PEM              authorities the download trusts
  --tools-dir DIR            take du, tar, ditto, codesign and lipo from DIR
  --idle-timeout S           download idle limit in seconds
  --deadline S               download overall deadline in seconds
  --sequential               hash every file on the run's own thread as the walk reaches it
  --fault-before-commit      fail just before the exchange
  --fault-after-commit       fail just after the exchange (drives the rollback)
  --timings                  print "timing: PHASE SECONDS" for each phase at the end
  --progress                 print "progress: STEP DONE/TOTAL UNIT PERCENT% LINE" as the run goes
  --phases                   print "phase: NAME" as each phase begins

Test seams (stand-ins for what cannot be made to happen for real):
  --free-space BYTES         report BYTES as the backup root's free space
  --fail-exchange            the exchange of the bundles fails, nothing changes
  --fail-exchange-back       the exchange succeeds, the exchange back fails
)";

// Writes to standard error, so standard output holds only the run's own report. std::exit does not
// destroy the callers' local objects, which suits use before the run starts. [[noreturn]] lets
// number and choosePackage end in this call without returning a value.
[[noreturn]] void badUsage(const std::string& message) {
  std::cerr << "repair-driver: " << message << "\n" << usage;
  std::exit(2);
}

// Accepts the text only when std::stoll consumes all of it: "10" gives 10, while "10s" stops after
// two of three characters and is refused. Empty text and values beyond long long make stoll throw,
// and the swallowed exception leads to the same message. A leading minus sign is accepted.
int64_t number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  badUsage(option + " needs a number, not \"" + text + "\"");
}

// Resolves against the current directory and folds "." and ".." as text, without following links:
// from /w, "a/../b" becomes "/w/b".
std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// Keys are the options' full spellings, dashes included. A missing key means the option was not
// given; the default is then chosen where the option is used.
struct Arguments {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;

  // Returns a copy. An option given with an empty string still counts as given; nullopt is only
  // for one that is absent.
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  // Presence of the key decides; the stored bool is not looked at.
  bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// Names must match a list entry exactly, so "--data=/x" is unknown. A value option takes the next
// argument whatever it looks like: "--archive --progress" makes "--progress" the archive's path.
// Flags may be repeated, value options may not. A new option has to be added to one of these lists
// before its lookup can find anything.
Arguments parse(int argc, char** argv) {
  static const std::vector<std::string> valueOptions = {
      "--application", "--data", "--backup-root", "--package", "--package-name", "--package-sha",
      "--package-bytes", "--archive", "--public-base", "--ca-file", "--tools-dir", "--idle-timeout",
      "--deadline", "--free-space"};
  static const std::vector<std::string> flagOptions = {
      "--sequential", "--fault-before-commit", "--fault-after-commit", "--timings", "--progress", "--phases",
      "--fail-exchange", "--fail-exchange-back"};
  const auto known = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };

  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (known(flagOptions, name)) {
      arguments.flags[name] = true;
    } else if (known(valueOptions, name)) {
      if (i + 1 >= argc) badUsage(name + " needs a value");
      // ++i consumes the value so that the loop does not read it as an option; the bounds check
      // before it keeps argv[++i] from going past the last argument. emplace does not overwrite an
      // existing key, and its false result reveals the repetition.
      if (!arguments.values.emplace(name, argv[++i]).second) badUsage(name + " given twice");
    } else {
      badUsage("unknown argument \"" + name + "\"");
    }
  }
  // main dereferences these three values without testing them and relies on this loop.
  for (const char* required : {"--application", "--data", "--backup-root"})
    if (!arguments.value(required)) badUsage(std::string(required) + " is required");
  return arguments;
}

// Any one of the three explicit fields selects the explicit form, which then needs all three:
// --package-sha alone is refused rather than ignored. Name and digest are passed on as typed; only
// the byte count is converted.
corvane::Package choosePackage(const Arguments& arguments) {
  const auto name = arguments.value("--package-name");
  const auto sha = arguments.value("--package-sha");
  const auto bytes = arguments.value("--package-bytes");
  if (name || sha || bytes) {
    if (!(name && sha && bytes)) badUsage("--package-name, --package-sha and --package-bytes go together");
    if (arguments.value("--package")) badUsage("--package and --package-name exclude each other");
    return corvane::Package{*name, *sha, number("--package-bytes", *bytes)};
  }
  const std::string family = arguments.value("--package").value_or(corvane::armMachine() ? "arm" : "intel");
  if (family == "intel") return corvane::Package::intel();
  if (family == "arm") return corvane::Package::arm();
  badUsage("--package is intel or arm");
}

// A setting is touched only when its option was given, so the others keep what EngineOptions
// starts with. File paths are made absolute, but the public base is a URL and must stay as typed.
corvane::EngineOptions engineOptions(const Arguments& arguments) {
  const auto dir = arguments.value("--tools-dir");
  corvane::EngineOptions options(dir ? corvane::Tools::inDirectory(absolute(*dir)) : corvane::Tools::installed());
  if (auto base = arguments.value("--public-base")) options.download.publicBase = *base;
  if (auto ca = arguments.value("--ca-file")) options.download.trustedAuthorities = absolute(*ca);
  if (auto s = arguments.value("--idle-timeout"))
    options.download.idleTimeout = std::chrono::seconds(number("--idle-timeout", *s));
  if (auto s = arguments.value("--deadline")) options.download.deadline = std::chrono::seconds(number("--deadline", *s));
  if (arguments.flag("--sequential")) options.hashingThreads = 1;

  if (auto s = arguments.value("--free-space")) {
    const int64_t free = number("--free-space", *s);
    // Captures the number by value because the hook runs after this scope has ended. It ignores
    // its path argument and gives the same figure for whatever directory is asked about.
    options.freeSpace = [free](const std::string&) { return free; };
  }
  // Both options would set the same hook, so only one could take effect.
  if (arguments.flag("--fail-exchange") && arguments.flag("--fail-exchange-back"))
    badUsage("--fail-exchange and --fail-exchange-back exclude each other");
  if (arguments.flag("--fail-exchange")) {
    // As a file system that cannot exchange two entries answers.
    options.exchange = [](const std::function<int()>&) { return EINVAL; };
  } else if (arguments.flag("--fail-exchange-back")) {
    // The counter lives in the closure, hence mutable. Call 1 runs the real exchange and passes on
    // its result; call 2 and later return EINVAL without running it, so the bundles stay
    // exchanged.
    options.exchange = [calls = 0](const std::function<int()>& exchange) mutable {
      return ++calls == 1 ? exchange() : EINVAL;
    };
  }
  return options;
}

void printProgress(const corvane::Progress& progress) {
  // Indexed by the numeric value of progress.unit, so the order here must follow that
  // enumeration's.
  static const char* const units[] = {"bytes", "files", "steps"};
  char percent[16];
  // The fraction is a share of one: 0.4567 prints as "45.7%". snprintf cuts off whatever would not
  // fit the buffer.
  std::snprintf(percent, sizeof percent, "%.1f%%", progress.fraction * 100);
  std::cout << "progress: " << corvane::progressStepName(progress.step) << " " << progress.done << "/"
            << (progress.total < 0 ? std::string("?") : std::to_string(progress.total)) << " "
            << units[static_cast<int>(progress.unit)] << " " << percent << " " << corvane::progressLine(progress)
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  const std::optional<std::string> archive =
      arguments.value("--archive") ? std::optional(absolute(*arguments.value("--archive"))) : std::nullopt;

  corvane::EngineOptions options = engineOptions(arguments);
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, Clock::time_point>> phaseStarts;
  // The start time is recorded whether or not --phases was given, because --timings needs it.
  options.phaseBegins = [&, phases = arguments.flag("--phases")](const std::string& phase) {
    phaseStarts.emplace_back(phase, Clock::now());
    if (phases) std::cout << "phase: " << phase << std::endl;
  };
  // Stays empty when the run ends before a log is opened, and no "log:" line is printed then.
  std::string logPath;
  options.logOpened = [&logPath](const std::string& path) { logPath = path; };

  // Without --progress the last member is an empty std::function, not one that prints nothing.
  const corvane::Repair job{
      absolute(*arguments.value("--application")),
      absolute(*arguments.value("--data")),
      absolute(*arguments.value("--backup-root")),
      choosePackage(arguments),
      [](const std::string& text) { std::cout << "status: " << text << std::endl; },
      arguments.flag("--progress") ? printProgress : std::function<void(const corvane::Progress&)>(),
  };

  std::string outcome;
  int exitCode = 0;
  // Catches everything, so that a failed run still prints its timings and log path before the
  // error line.
  try {
    outcome = "ok: " + job.perform(archive, arguments.flag("--fault-before-commit"),
                                   arguments.flag("--fault-after-commit"), options);
  } catch (...) {
    outcome = "error: " + corvane::operatorText(std::current_exception());
    exitCode = 1;
  }
  // Taken before anything is printed, so the output below does not count towards the last phase.
  const Clock::time_point end = Clock::now();

  if (arguments.flag("--timings")) {
    // A phase lasts until the next one starts, and the last until the end of the run: starts at 0
    // s and 1.5 s with an end at 4 s print 1.500 and 2.500.
    for (std::size_t i = 0; i < phaseStarts.size(); ++i) {
      const Clock::time_point until = i + 1 < phaseStarts.size() ? phaseStarts[i + 1].second : end;
      std::cout << "timing: " << phaseStarts[i].first << " " << std::fixed << std::setprecision(3)
                << std::chrono::duration<double>(until - phaseStarts[i].second).count() << std::endl;
    }
  }
  if (!logPath.empty()) std::cout << "log: " << logPath << std::endl;
  std::cout << outcome << std::endl;
  return exitCode;
}
