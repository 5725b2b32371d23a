/*
 * Turns a run's events into timestamped lines and appends them to its log file, holding them in
 * memory until open() supplies that file. Every event goes through say(), including the tool calls
 * that tool() formats first. An exception from creating, appending to or syncing the file ends in
 * trouble(), after which later calls write nothing and throw nothing on the log's account.
 */
#include "engine/run_log.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "common/repair_error.h"
#include "common/utf8.h"

namespace corvane {
namespace {

// What a failed tool's output may put into the log.
constexpr std::size_t toolLinesKept = 20;
constexpr std::size_t toolLineLength = 400;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// `text` as a shell reads it back, so that a logged command line reads as one: as it is when it
// holds plain characters only, else in single quotes; a name that shownName escapes stands in
// $'...', where its escapes read back as the bytes they stand for.
std::string quotedArgument(const std::string& text) {
  if (const std::string shown = shownName(text); shown != text) {
    std::string quoted = "$'";
    for (char c : shown) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
    return quoted + "'";
  }
  // An empty argument is not plain, so it is logged as '' instead of vanishing from the command
  // line.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  // A single quote closes the string, is escaped outside it and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// A second call is ignored, and path_ is set only once the file exists.
void RunLog::open(const std::string& path) {
  if (file_ || broken_) return;
  try {
    file_.emplace(path);
    path_ = path;
  } catch (const std::exception& error) {
    trouble(error);
    return;
  }
  std::string earlier;
  earlier.swap(pending_);
  if (!earlier.empty()) write(earlier);
}

void RunLog::say(const std::string& text) {
  const std::string time = platform::localTimestamp();
  std::string lines;
  std::size_t begin = 0;
  // With <=, empty text still gives one line, and "a\n" gives two, the second holding only the
  // time.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines += time + "  " + text.substr(begin, end - begin) + "\n";
    if (end == text.size()) break;
    begin = end + 1;
  }
  if (file_) {
    write(lines);
  } else if (!broken_) {
    pending_ += lines;
  }
}

void RunLog::tool(const ToolCall& call) {
  std::string line = "工具：";
  line += quotedArgument(call.executable);
  for (const std::string& argument : call.arguments) {
    line += ' ';
    line += quotedArgument(argument);
  }
  if (call.status < 0) {
    line += "；无法启动";
  } else {
    line += "；退出状态 ";
    line += std::to_string(call.status);
  }
  line += "，用时 " + seconds(call.seconds) + " 秒";
  if (call.status != 0) {
    std::size_t begin = 0, kept = 0;
    // Output of 25 lines yields 20 and the omission note; exactly 20 yield no note, as begin has
    // then reached the end. A longer line is cut at 400 bytes before escaping, without a mark.
    while (begin < call.output.size() && kept < toolLinesKept) {
      std::size_t end = call.output.find('\n', begin);
      if (end == std::string::npos) end = call.output.size();
      std::string piece = call.output.substr(begin, std::min(end - begin, toolLineLength));
      line += "\n  输出：" + shownName(piece);
      ++kept;
      begin = end + 1;
    }
    if (begin < call.output.size()) line += "\n  输出：……（其余从略）";
  }
  say(line);
}

void RunLog::flush() {
  if (!file_) return;
  try {
    file_->sync();
  } catch (const std::exception& error) {
    trouble(error);
  }
}

void RunLog::write(const std::string& lines) {
  try {
    file_->append(lines);
  } catch (const std::exception& error) {
    trouble(error);
  }
}

// Keeps path_, so path() still names a log that was created and failed later.
void RunLog::trouble(const std::exception& error) {
  if (!broken_) std::cerr << "修复记录无法写入，修复照常进行：" << operatorText(error) << "\n";
  broken_ = true;
  file_.reset();
  pending_.clear();
}

}  // namespace corvane
