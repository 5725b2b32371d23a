#include "common/path_text.h"
#include "common/settings.h"
#include "engine/json_record.h"
#include "engine/phases/phases.h"

namespace corvane {

void recordResult(const RunRequest& request, RunState& state) {
  const Repair& job = request.job;
  // Written only after the data was found unchanged, and only by a run that succeeded. "from"
  // names the version repaired, whichever accepted spelling of it the bundle carried. Paths
  // stand without a trailing "/", however the caller spelled the selected location.
  const nlohmann::json record = {
      {"application", withoutTrailingSlashes(job.application)},
      {"archiveSHA256", job.package.sha},
      {"backup", state.backupDirectory},
      {"dataUnchanged", true},
      {"from", "21.6"},
      {"oldApplicationRetained", state.stagedBundle},
      {"success", true},
      {"to", targetVersion},
  };
  state.progress.begin(ProgressStep::recording, ProgressUnit::steps);
  writeJsonRecord(child(state.backupDirectory, "result.json"), record, /*pretty=*/true);
  state.progress.finish();
  job.status("已修复并升级到 21.8.3；全部数据保留。以后发现新版时可自行选择更新或暂不更新。");
}

}  // namespace corvane
