// The account of one run, for whoever looks into it afterwards: repair.log in the run's backup
// directory, for successful and failed runs alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "primitives/run.h"

namespace corvane {

// UTF-8 text, one event a line, each headed by its local time. Each line is written whole with
// one write as it happens, so a run that is killed leaves its account up to the last whole line,
// followed at most by the start of the line being written where the kill cut that write at a page
// boundary (see AppendOnlyFile); flush() puts what was written on disk (each phase's end). Writing the log never changes the
// run: a log that cannot be created or written is noted once on standard error, and the run
// goes on without it. perform's thread only.
class RunLog {
 public:
  // Creates the log at `path` (which must not exist) and writes every line said before.
  void open(const std::string& path);
  // Appends one event; its own line breaks become separate lines of the event. `text` is the
  // run's own words: every name in it is given as shownName gives it (common/utf8.h), so that no
  // name can end a line or begin one.
  void say(const std::string& text);
  // A tool's call: its arguments, exit status and duration; after a failure also the first
  // lines of what it printed, bounded. Arguments and lines are shown as names are.
  void tool(const ToolCall& call);
  void flush();
  // The log's path once it exists, else empty.
  const std::string& path() const { return path_; }

 private:
  void write(const std::string& lines);
  void trouble(const std::exception& error);

  std::string path_;
  std::optional<platform::AppendOnlyFile> file_;
  std::string pending_;  // said before the file existed
  bool broken_ = false;
};

}  // namespace corvane
