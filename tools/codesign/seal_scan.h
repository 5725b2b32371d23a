// Scanning a bundle's content root into a table, hashing its files on a pool of threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/untrusted.h"
#include "tools/codesign/seal.h"

namespace corvane::seal {

namespace fs = std::filesystem;

// Whether a directory of this name is nested code (.app, .framework, .appex, .bundle, .xpc).
bool isNestedCodeName(const std::string& name);

// The names in `directory`, in byte order. It is opened as platform::openDirectory() does, with
// `finalLink`; a link or another object in its place throws platform::RefusedFile.
std::vector<std::string> sortedNames(const fs::path& directory,
                                     platform::FinalLink finalLink = platform::FinalLink::refuse);

// Hashing threads for an options field: 0 means every processor this process may run on.
unsigned hashingThreads(unsigned threads);

// Every object below the content root `root` of `bundle` but the seal itself, nested code not
// descended. `root` is Contents, never reached through a link, or the bundle itself, the path
// the caller named. Without `threads` the table holds kinds only, which is enough to plan and
// check; with them (1: this thread alone) it holds the digests: a file's SHA-256, a link's text,
// a nested bundle's seal digest (empty when it has none). Nothing is followed and nothing but
// regular files and directories is opened; an object that is no longer what the walk saw when
// it is opened is entered as `other`. Whatever the number of threads, the failure thrown is the
// one a walk hashing each file as it reaches it would meet first.
Table scan(const fs::path& bundle, const fs::path& root, std::optional<unsigned> threads,
           Batching batching = Batching::whereFaster);

}  // namespace corvane::seal
