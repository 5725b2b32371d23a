// Where the command-line tools the repair calls are.
#pragma once

#include <string>

#include "primitives/tar_dialect.h"

namespace corvane {

struct Tools {
  std::string du;
  std::string tar;
  std::string ditto;
  std::string codesign;
  std::string lipo;
  // What tar reads the archive through (its --use-compress-program): as strict as gzip -d,
  // several times as fast.
  std::string gunzip;
  // The arguments `tar` takes and the listing it prints: GNU tar's, wherever `tar` is.
  const TarDialect* tarDialect = &gnuTar();

  // du and tar of the system (/usr/bin); ditto, codesign, lipo and gunzip of this program, in
  // libexec/corvane-update-recovery beside the program's bin/ directory (the running
  // executable's directory + "/../" + toolSubdirectory, normalised). Throws SystemError when
  // the running executable's location cannot be read.
  static Tools installed();

  // All of them from one directory (tests use it to put a misbehaving stand-in in place).
  static Tools inDirectory(const std::string& directory);
};

}  // namespace corvane
