// A walk over every object below a root, each directory reported before its contents, objects
// examined without following links. Used by the tree inventory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/system_error.h"

namespace corvane::platform {

class DirectoryWalk {
 public:
  // Opens the root for walking. Throws SystemError when the root cannot be opened.
  explicit DirectoryWalk(const std::string& root);
  ~DirectoryWalk();
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;

  // The next object's full path, or nothing at the end. The first error met while reading a
  // directory ends the walk; it is then available from error().
  std::optional<std::string> next();

  // Do not descend below the object that next() reported last.
  void skipDescendants();

  const std::optional<SystemError>& error() const { return error_; }

  // What every reported path begins with: the root's path and one "/" (the root given with
  // any trailing "/" removed), so that a caller can form paths relative to the root.
  const std::string& rootPrefix() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<SystemError> error_;
};

}  // namespace corvane::platform
