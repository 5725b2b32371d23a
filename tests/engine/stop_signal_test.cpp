// A polite stop (SIGINT, SIGTERM, SIGHUP) during the exchange, the verification after it or the
// exchange back waits until the transaction is complete or undone, and then meets the
// process's own disposition: it terminates, is ignored or reaches the handler as usual. At an
// exchange that fails it goes through at once.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/repair_error.h"
#include "engine/repair.h"
#include "package/package.h"
#include "platform/file_system.h"
#include "platform/stop_signals.h"
#include "tests/engine/customer_machine.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// Where in the held stretch the signal is sent to the process.
enum class Moment {
  exchange,      // just before the bundles trade places
  verification,  // as the verification of the installed bundle begins
  exchangeBack,  // just before the old bundle goes back, after a failed verification
  failedExchange,  // at an exchange that then fails, leaving both bundles where they were
};

std::string momentName(Moment moment) {
  switch (moment) {
    case Moment::exchange: return "exchange";
    case Moment::verification: return "verification";
    case Moment::exchangeBack: return "exchange_back";
    case Moment::failedExchange: return "failed_exchange";
  }
  return "?";
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return std::to_string(signal);
}

// One line appended to `path` and closed at once, so that it outlives a process killed next.
void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Runs the sample package's repair of `machine` on a worker thread, as the operator's program
// does, while this thread waits; sends `signal` to the whole process at `moment`. `log` gets
// "phase NAME" as each phase begins, "verified" when the verification after the exchange has
// gone through whole, then "ok" or "error: TEXT".
void repairSendingSignal(const CustomerMachine& machine, Moment moment, int signal, const std::string& log) {
  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(),
                   [](const std::string&) {},
                   [&, sent = false](const Progress& progress) mutable {
                     if (progress.step != ProgressStep::verifyingResult) return;
                     if (moment == Moment::verification && !sent) {
                       sent = true;
                       ::kill(::getpid(), signal);
                     }
                     if (progress.total > 0 && progress.done == progress.total) appendLine(log, "verified");
                   }};
  EngineOptions options(Tools::installed());
  options.phaseBegins = [&](const std::string& phase) { appendLine(log, "phase " + phase); };
  options.exchange = [&, calls = 0](const std::function<int()>& exchange) mutable {
    ++calls;
    if ((moment == Moment::exchange && calls == 1) || (moment == Moment::exchangeBack && calls == 2) ||
        moment == Moment::failedExchange)
      ::kill(::getpid(), signal);
    return moment == Moment::failedExchange ? EINVAL : exchange();
  };
  std::thread worker([&] {
    try {
      job.perform(buildPath("sample/packages/" + Package::intel().name), false, moment == Moment::exchangeBack,
                  options);
      appendLine(log, "ok");
    } catch (...) {
      appendLine(log, "error: " + operatorText(std::current_exception()));
    }
  });
  // The signal goes to the run's threads, not to this one while it waits in join: under
  // ThreadSanitizer a signal caught there is handled only once the join returns, after the run,
  // with the earlier action back, and is lost.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  worker.join();
}

class HeldSignal : public testing::TestWithParam<std::tuple<int, Moment>> {};

// The process dies by the signal only once the new bundle has been verified in place, or once
// the old bundle is back: never between the exchange and its verification or its undoing.
TEST_P(HeldSignal, TerminatesOnlyOnceTheTransactionIsCompleteOrUndone) {
  const auto [signal, moment] = GetParam();
  // The default action is what is held back; the child gets it even where the runner ignores it.
  ::signal(signal, SIG_DFL);
  CustomerMachine machine;
  const TempDir scratch;
  const std::string log = scratch / "log";
  const std::string applicationBefore = treeSnapshot(machine.application);
  const std::string dataBefore = treeSnapshot(machine.data);

  EXPECT_EXIT(repairSendingSignal(machine, moment, signal, log), testing::KilledBySignal(signal), "");

  const std::vector<std::string> reached = lines(log);
  EXPECT_TRUE(contains(reached, "phase verify")) << testing::PrintToString(reached);
  EXPECT_FALSE(contains(reached, "phase record")) << testing::PrintToString(reached);
  EXPECT_EQ(treeSnapshot(machine.data), dataBefore);
  ASSERT_EQ(machine.stagingDirectories().size(), 1u);
  const std::string staged = machine.stagingDirectories().front() + "/Corvane.app";
  if (moment == Moment::exchangeBack) {
    EXPECT_EQ(treeSnapshot(machine.application), applicationBefore);
    EXPECT_EQ(bundleVersion(staged), "21.8.3");
  } else {
    EXPECT_TRUE(contains(reached, "verified")) << testing::PrintToString(reached);
    EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
    EXPECT_EQ(treeSnapshot(staged), applicationBefore);
    EXPECT_EQ(shell(shellQuoted(buildPath("libexec/corvane-update-recovery/codesign")) + " --verify --deep --strict " +
                    shellQuoted(machine.application)),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldSignal,
    testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP),
                     testing::Values(Moment::exchange, Moment::verification, Moment::exchangeBack)),
    [](const testing::TestParamInfo<HeldSignal::ParamType>& info) {
      return signalName(std::get<0>(info.param)) + "_at_" + momentName(std::get<1>(info.param));
    });

// When nothing was exchanged nothing waits: the stop goes through as the exchange fails, and
// both bundles stay where they were. Sent just before the hold ends, on the run's thread, it is
// often caught on the waiting thread only once the hold has ended: it must not be lost then.
TEST(HeldSignal, GoesThroughAtOnceWhenTheExchangeFails) {
  ::signal(SIGTERM, SIG_DFL);
  CustomerMachine machine;
  const TempDir scratch;
  const std::string log = scratch / "log";
  const std::string before = machine.snapshot();

  EXPECT_EXIT(repairSendingSignal(machine, Moment::failedExchange, SIGTERM, log), testing::KilledBySignal(SIGTERM),
              "");

  const std::vector<std::string> reached = lines(log);
  EXPECT_TRUE(contains(reached, "phase commit")) << testing::PrintToString(reached);
  EXPECT_FALSE(contains(reached, "phase verify")) << testing::PrintToString(reached);
  EXPECT_EQ(machine.snapshot(), before);
  ASSERT_EQ(machine.stagingDirectories().size(), 1u);
  EXPECT_EQ(bundleVersion(machine.stagingDirectories().front() + "/Corvane.app"), "21.8.3");
}

// Counts the signals that reach it.
std::atomic<int> handled{0};
void countSignal(int) { handled.fetch_add(1); }

// Puts `action` in force for `signal` for the object's life, then what was there before.
class Disposition {
 public:
  Disposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &earlier_);
  }
  ~Disposition() { ::sigaction(signal_, &earlier_, nullptr); }
  Disposition(const Disposition&) = delete;
  Disposition& operator=(const Disposition&) = delete;

  // The handler in force now.
  static void (*current(int signal))(int) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
  }

 private:
  int signal_;
  struct sigaction earlier_ {};
};

struct DispositionCase {
  const char* label;
  int signal;
  void (*handler)(int);  // countSignal or SIG_IGN
};

void PrintTo(const DispositionCase& c, std::ostream* out) { *out << c.label; }

class EarlierDisposition : public testing::TestWithParam<DispositionCase> {};

// A signal sent at the exchange reaches the handler once, after the verification and before the
// record, or is ignored; either way the run goes on and completes, and the process's own
// action is in force again.
TEST_P(EarlierDisposition, AppliesOnceTheVerificationIsDone) {
  const DispositionCase& c = GetParam();
  const Disposition disposition(c.signal, c.handler);
  handled = 0;
  CustomerMachine machine;
  const Repair job{machine.application, machine.data, machine.backupRoot, Package::intel(), [](const std::string&) {}};
  EngineOptions options(Tools::installed());
  std::vector<std::string> handledAtPhase;
  options.phaseBegins = [&](const std::string& phase) {
    handledAtPhase.push_back(phase + " " + std::to_string(handled.load()));
  };
  options.exchange = [&](const std::function<int()>& exchange) {
    ::kill(::getpid(), c.signal);
    return exchange();
  };

  const std::string backup = job.perform(buildPath("sample/packages/" + Package::intel().name), false, false, options);

  const int expected = c.handler == countSignal ? 1 : 0;
  EXPECT_EQ(handledAtPhase, (std::vector<std::string>{"preflight 0", "backup 0", "package 0", "staging 0", "recheck 0",
                                                      "commit 0", "verify 0", "record " + std::to_string(expected)}));
  EXPECT_EQ(handled.load(), expected);
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  EXPECT_TRUE(fs::exists(backup + "/result.json"));
  EXPECT_EQ(Disposition::current(c.signal), c.handler);
}

INSTANTIATE_TEST_SUITE_P(Table, EarlierDisposition,
                         testing::Values(DispositionCase{"SIGINT_handled", SIGINT, countSignal},
                                         DispositionCase{"SIGTERM_handled", SIGTERM, countSignal},
                                         DispositionCase{"SIGHUP_handled", SIGHUP, countSignal},
                                         DispositionCase{"SIGTERM_ignored", SIGTERM, SIG_IGN}),
                         [](const testing::TestParamInfo<DispositionCase>& info) {
                           return std::string(info.param.label);
                         });

// Holds overlap across threads: what arrives is delivered when the last one ends, each kind of
// signal once however often it came, and not while an earlier hold still lives.
TEST(HeldStopSignals, OverlappingHoldsDeliverEachSignalOnceWhenTheLastEnds) {
  const Disposition interrupt(SIGINT, countSignal);
  const Disposition hangUp(SIGHUP, countSignal);
  handled = 0;
  {
    const platform::HeldStopSignals outer;
    // Sent to the sending thread itself, so that each is caught before raise() returns; a
    // signal sent to the process may be caught on another thread at any later moment.
    std::thread([] {
      const platform::HeldStopSignals inner;
      ::raise(SIGINT);
      ::raise(SIGINT);
      ::raise(SIGHUP);
    }).join();
    EXPECT_NE(Disposition::current(SIGINT), countSignal);
    EXPECT_EQ(handled.load(), 0);
  }
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(Disposition::current(SIGINT), countSignal);
  EXPECT_EQ(Disposition::current(SIGHUP), countSignal);

  // A later hold starts with nothing recorded.
  { const platform::HeldStopSignals again; }
  EXPECT_EQ(handled.load(), 2);
}

// Whether the process's first thread is asleep in a system call (state S in its stat line).
bool mainThreadAsleep() {
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}

// A signal sent to the process just before a hold ends reaches the handler exactly once, on
// whichever thread it is caught and however late its handler runs.
TEST(HeldStopSignals, SignalSentAsTheHoldEndsIsNeitherLostNorDoubled) {
  const Disposition interrupt(SIGINT, countSignal);
  handled = 0;
  constexpr int rounds = 1000;
  for (int round = 1; round <= rounds; ++round) {
    // The process's signal goes first to this thread, asleep in join by then: it wakes to catch
    // it while the hold ends on the other, a little later in each round (0 to 19 us after the
    // signal was sent), so that some rounds catch it just as the record is read.
    std::thread([round] {
      while (!mainThreadAsleep()) sched_yield();
      const platform::HeldStopSignals hold;
      ::kill(::getpid(), SIGINT);
      const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 20);
      while (std::chrono::steady_clock::now() < end) {
      }
    }).join();
    ASSERT_EQ(handled.load(), round);
  }
  EXPECT_EQ(Disposition::current(SIGINT), countSignal);
}

// repair-driver as a real process, stopped with SIGTERM by its verifying codesign (the one asked
// about the installed bundle, not the one before it about the staged bundle). It dies by the signal, after the transaction:
// with the new bundle in place when the verification passes, with the old one back when it
// fails, and with no outcome line either way.
struct DriverCase {
  const char* label;
  std::string codesign;  // what the stand-in does after it sent the signal
  bool rolledBack;
};

void PrintTo(const DriverCase& c, std::ostream* out) { *out << c.label; }

class HeldSignalInDriver : public testing::TestWithParam<DriverCase> {};

TEST_P(HeldSignalInDriver, DiesByTheSignalAfterTheTransaction) {
  const DriverCase& c = GetParam();
  CustomerMachine machine;
  ToolDirectory tools;
  tools.replace("codesign", machine.shellPlaces() + "[ \"$4\" = \"$APP\" ] && kill -TERM \"$PPID\" && " + c.codesign +
                                "\nexec \"$REAL\" \"$@\"");
  const std::string applicationBefore = treeSnapshot(machine.application);
  const std::string dataBefore = treeSnapshot(machine.data);

  const DriverRun run = machine.repair(joined(sampleArchiveArguments("intel"), tools.arguments()));
  EXPECT_EQ(run.exitCode, SIGTERM) << run.output;
  EXPECT_EQ(run.outcome, "") << run.output;
  EXPECT_EQ(run.statuses, std::vector<std::string>(successStatuses().begin(), successStatuses().begin() + 3));

  EXPECT_EQ(treeSnapshot(machine.data), dataBefore);
  ASSERT_EQ(machine.stagingDirectories().size(), 1u);
  const std::string staged = machine.stagingDirectories().front() + "/Corvane.app";
  EXPECT_EQ(treeSnapshot(c.rolledBack ? machine.application : staged), applicationBefore);
  EXPECT_EQ(bundleVersion(c.rolledBack ? staged : machine.application), "21.8.3");
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_FALSE(fs::exists(machine.backupDirectories().front() + "/result.json"));
}

INSTANTIATE_TEST_SUITE_P(Table, HeldSignalInDriver,
                         testing::Values(DriverCase{"verification_passes", "true", false},
                                         DriverCase{"verification_fails", "exit 5", true}),
                         [](const testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane::test
