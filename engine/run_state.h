// What one run of the repair transaction carries from phase to phase.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/archive_proof.h"
#include "engine/progress.h"
#include "engine/repair.h"
#include "engine/run_log.h"
#include "platform/file_system.h"
#include "platform/lock_file.h"
#include "primitives/inventory.h"

namespace corvane {

// What the caller asked for; fixed for the whole run.
struct RunRequest {
  const Repair& job;
  const std::optional<std::string>& archive;  // a local archive to install instead of a download
  bool faultBeforeCommit;
  bool faultAfterCommit;
  const EngineOptions& options;

  // How the run's tree manifests are taken.
  InventoryOptions walks() const { return InventoryOptions{options.hashingThreads}; }
};

// What the run has established so far: each phase fills in its part for the ones after it.
// The lock's descriptor closes when the state is destroyed, so the repair lock is released on
// every way out of the run.
struct RunState {
  ProgressReporter progress;       // perform: reports the steps of every phase to the job
  RunLog log;                      // perform: the run's account; backup: opens it on disk
  platform::LockFile lock;         // preflight: held from its end to the end of the run
  std::string runIdentifier;       // backup: names the backup and the staging directory
  std::string backupDirectory;     // backup: the run's permanent record, and its result
  Manifest dataManifest;           // backup: the data directory before anything was copied
  Manifest applicationManifest;    // backup: the installed bundle before anything was copied
  TreeSize dataSize;               // backup: what the data directory's manifest walk found
  TreeSize applicationSize;        // backup: what the application's manifest walk found
  std::string archive;             // package: the verified archive being installed
  // package: the archive held open since its proof, with its tar stream when it was kept;
  // staging lists and extracts the bytes proved through it, never the archive's path.
  ProvedArchive provedArchive;
  std::string stagingDirectory;    // staging: beside the installed bundle, same volume
  std::string stagedBundle;        // staging: new bundle; after the exchange, the old one
  // staging: the folder that holds the application and the staging directory, each held from
  // the staging directory's creation on; every later step reaches the staged bundle through
  // the held staging directory, and the exchange is made between the two.
  std::optional<platform::HeldDirectory> applications;
  std::optional<platform::HeldDirectory> staging;
  platform::FileIdentity provedBundle;  // staging: the staged bundle that was proved
  bool exchanged = false;          // commit, verify: the new bundle is the installed one
};

}  // namespace corvane
