// codesign --sign - [--force] [--deep] BUNDLE
// codesign --verify [--deep] [--strict] BUNDLE
// Exit 0 on success, 1 when the bundle cannot be sealed or its seal does not hold (one line
// "BUNDLE: reason" on stderr), 2 for arguments it does not understand.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "tools/codesign/seal.h"

namespace {

enum class Action { sign, verify };

struct Config {
  Action action = Action::verify;
  bool force = false;
  bool deep = false;
  bool strict = false;
  std::string bundle;
};

const char* const usageText =
    "usage: codesign --sign - [--force] [--deep] BUNDLE\n"
    "       codesign --verify [--deep] [--strict] BUNDLE\n";

// Options and the bundle may come in any order; nullopt stands for every usage error, and main()
// turns it into exit status 2.
std::optional<Config> parse(const std::vector<std::string>& args) {
  // Kept apart from config.action, whose default is verify, so that a command line without an
  // action can be told from --verify and a second action is noticed.
  std::optional<Action> action;
  Config config;
  std::vector<std::string> operands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--sign" || arg == "-s") {
      // Only the ad-hoc identity exists here.
      if (action || i + 1 >= args.size() || args[i + 1] != "-") return std::nullopt;
      action = Action::sign;
      // Steps over the "-" just checked, which the next round would otherwise refuse as an unknown
      // option.
      ++i;
    } else if (arg == "--verify" || arg == "-v") {
      if (action) return std::nullopt;
      action = Action::verify;
    } else if (arg == "--force" || arg == "-f") {
      config.force = true;
    } else if (arg == "--deep") {
      config.deep = true;
    } else if (arg == "--strict") {
      config.strict = true;
    } else if (arg == "--") {
      // Lets a bundle's name begin with a dash: for --verify -- -x.app, i is 1 here and the copy
      // starts at index 2.
      operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (!arg.empty() && arg.front() == '-') {
      return std::nullopt;
    } else {
      operands.push_back(arg);
    }
  }
  if (!action || operands.size() != 1 || operands.front().empty()) return std::nullopt;
  // Checked after the loop because an option may precede its action: --force --verify is refused
  // just as --verify --force is.
  if (*action == Action::sign && config.strict) return std::nullopt;
  if (*action == Action::verify && config.force) return std::nullopt;
  config.action = *action;
  config.bundle = operands.front();
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Config> config = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!config) {
    std::fputs(usageText, stderr);
    return 2;
  }
  try {
    if (config->action == Action::sign) {
      corvane::seal::sign(config->bundle, {.force = config->force, .deep = config->deep});
    } else {
      corvane::seal::verify(config->bundle, {.deep = config->deep, .strict = config->strict});
    }
    return 0;
  } catch (const corvane::seal::SealError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::exception& error) {
    // The bundle is put in front here, since the text of a failure other than a SealError need not
    // name it.
    std::fprintf(stderr, "%s: %s\n", config->bundle.c_str(), error.what());
  }
  // Reached from both handlers, as success has returned already.
  return 1;
}
