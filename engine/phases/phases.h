// The phases of one repair run, in the order Repair::perform calls them. Each runs only when
// every earlier one succeeded, reads the request and what earlier phases put into the state,
// and fails by throwing: RepairError with its fixed sentence, or a platform failure unchanged.
// Nothing a phase creates on disk is ever removed. All run on perform's thread and block it,
// and each tells state.progress of its steps (ProgressStep), beginning and finishing each one.
#pragma once

#include <functional>
#include <optional>

#include "engine/run_state.h"

namespace corvane {

// Target not running; the chosen bundle a directory, not a link, at a path of valid UTF-8;
// bundle identity and version 21.6; application's directory writable; the application, the
// data directory and the backup root each outside the other two, compared by identity (device
// and inode of each place and of the folders above it, against the folders of the application's
// and the data's trees), so that links and second names of a folder count; every name in
// the data directory valid UTF-8; backup root created when missing; repair lock taken. Writes
// nothing but the backup root and the lock file, and never touches the application or its data.
void preflight(const RunRequest& request, RunState& state);

// New backup directory (0700); manifests of the data directory and the application; space
// check; copies with ditto, each proved equal to its manifest; data-sha256.json. Reports the
// first two status messages. Only reads the application and the data directory, and a given
// archive: its early read begins in `earlyRead` with the backup directory, beside the walks and
// copies, and once the space check has passed decompresses its tar stream ahead, after its own
// proof and within the room the backup leaves; it decides nothing. The caller owns the read and
// ends it.
void backup(const RunRequest& request, RunState& state, std::optional<EarlyArchiveRead>& earlyRead);

// The archive: the given one where it lies; else an earlier run's download of the package under
// the same backup root, proved where it lies before anything is written from it, then copied
// into the backup directory and verified before it takes the package's name; else downloaded
// into the backup directory under the package's name. The archive is verified against the
// package's size and SHA-256 in every case, here, after the backup, and held open by the
// descriptor that proved it; only then is its tar stream decompressed and kept for staging,
// from that descriptor (for a given archive, the backup's early read, `earlyRead`, may have done
// so: its proof is taken when the archive is unchanged since, else the archive is proved again).
void obtainPackage(const RunRequest& request, RunState& state, EarlyArchiveRead* earlyRead);

// Backup, then package, as one stretch (calling `packageBegins` between the two), so that the
// given archive's early read is the stretch's own: it lives in no state across phases, and ends
// with the stretch whichever way it goes.
void backupAndObtainPackage(const RunRequest& request, RunState& state, const std::function<void()>& packageBegins);

// Listing checked whole; room for the unpacked bundle on the application's volume; staging
// directory (0700) beside the application, created and then held by its descriptor, as the
// folder that holds the application is; extraction into the held directory (tar started in it),
// the members with the package's modes whatever the umask and, run as root, the replaced
// bundle's owner and group; the staged bundle a real directory, reached through the held one,
// proved to be the target at the target version, sealed, and built for the package's processor;
// then flushed to disk, so that the exchange installs nothing that is only in memory.
void stageBundle(const RunRequest& request, RunState& state);

// Target still not running; data directory and application unchanged since the backup; the
// faultBeforeCommit switch; the status message that announces the commit.
void recheck(const RunRequest& request, RunState& state);

// Two phases as one stretch, so that nothing can come between the exchange and what must follow
// it. First commit: the staged bundle exchanged with the installed one atomically, relative to
// the two held directories, failing with nothing changed (and the refusal's errno in the log)
// when the exchange cannot be made. Then it calls `verifyBegins` and goes on with verify, in
// this order: the faultAfterCommit switch; the installed bundle the one that was proved (same
// device and inode) and the staging directory still at its name; the exchange flushed to disk;
// the installed bundle's seal; then the data directory against its manifest. On the first failure after the
// exchange (what `verifyBegins` throws included) the old bundle is exchanged back (and flushed)
// and that failure is thrown; when the exchange back fails too, the new bundle stays and the
// failure says so. The stop signals (SIGINT, SIGTERM, SIGHUP) are held back from just before
// the exchange until the stretch ends, whichever way: one that terminates the process does so
// then; when nothing was exchanged, that is as the exchange fails.
void commitAndVerify(const RunRequest& request, RunState& state, const std::function<void()>& verifyBegins);

// result.json in the backup directory and the final status message. A failure here leaves the
// new bundle installed: there is nothing wrong with it to roll back for.
void recordResult(const RunRequest& request, RunState& state);

}  // namespace corvane
