// One repair job and its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/progress.h"
#include "package/download.h"
#include "package/package.h"
#include "primitives/tools.h"

namespace corvane {

// How the engine reaches the outside world. The operator's program uses the defaults and the
// installed tools; tests point it at other tools, servers and authorities, and use the seams to
// make happen what cannot be made to happen for real.
struct EngineOptions {
  // The tools are named by whoever starts the run (Tools::installed() for the installed program,
  // which reads where the running executable lies): building options reads no file.
  explicit EngineOptions(Tools tools) : tools(std::move(tools)) {}

  Tools tools;
  DownloadOptions download = DownloadOptions::defaults();
  // Threads that hash the files of every tree manifest: 0 for hashingThreads(), 1 to hash each
  // file on perform's thread as the walk reaches it.
  unsigned hashingThreads = 0;

  // Seams (never set by the operator's program).
  // Replaces the free-space query of the backup root's file system, and of the application's
  // before the new bundle is unpacked beside it.
  std::function<int64_t(const std::string& path)> freeSpace;
  // Stands in for the atomic exchange, for the exchange and for the exchange back: given the
  // real one (which returns 0 when the bundles traded places, else the errno of the refusal), it
  // may call it, do something before or after, or not call it; it returns what the exchange
  // returned, or an errno of its own.
  std::function<int(const std::function<int()>& exchange)> exchange;

  // Observer (never set by the operator's program): called on perform's thread with the name
  // of each phase as it begins ("preflight", "backup", "package", "staging", "recheck",
  // "commit", "verify", "record"), so that a caller can time the phases.
  std::function<void(const std::string& phase)> phaseBegins;
  // Observer (never set by the operator's program): called on perform's thread with the path of
  // the run's log (repair.log in its backup directory) once it has been created.
  std::function<void(const std::string& path)> logOpened;
};

struct Repair {
  std::string application;  // the installed .app bundle, repaired in place
  std::string data;         // the application's data directory (need not exist)
  std::string backupRoot;   // holds repair.lock and one backup directory per run
  Package package;
  std::function<void(const std::string& text)> status;
  // Receives progress reports between the status texts: at most about ten a second, each
  // step's first and last always (see ProgressReporter). May be left empty.
  std::function<void(const Progress& progress)> progress = {};

  // Runs the whole transaction: preflight, backup, package, staging, pre-commit recheck,
  // commit, verification or rollback, result record. Returns this run's backup directory.
  // Throws RepairError or the platform's SystemError; nothing the run created is removed.
  // Runs on the caller's thread (never the UI thread); status and progress are called on that
  // thread, and the run goes on when they return.
  std::string perform(const std::optional<std::string>& archive, bool faultBeforeCommit,
                      bool faultAfterCommit, const EngineOptions& options) const;
};

}  // namespace corvane
