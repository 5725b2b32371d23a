// What differs between one tar and another: the arguments of the verbose listing and of the
// extraction, and how a line of that listing names a member. The tool table names the dialect of
// the tar it names (Tools::tarDialect); the listing's checks and the staging read tar through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One member as a line of the verbose listing shows it.
struct ListedMember {
  // Ten characters as ls writes them: the kind ('-' a regular file, 'd' a directory, 'l' a
  // link, 'h' a hard link, any other character another kind), then the nine permission bits
  // with the set-ID and sticky bits where ls puts them ('s', 'S', 't', 'T').
  std::string mode;
  int64_t size = 0;    // in bytes, saturated at INT64_MAX
  std::string name;    // the member's name, its raw bytes: never empty, never a NUL byte
  std::string target;  // a link's or hard link's target, its raw bytes (never empty); empty otherwise
};

class TarDialect {
 public:
  virtual ~TarDialect() = default;

  // tar's arguments for its two reads of `archive` ("-": tar's stdin), each decompressed through
  // `decompressor` (an absolute path; tar runs it with -d), or read as tar itself reads it when
  // that is empty: the verbose listing, owners numeric, each line of which memberOf reads; and
  // the extraction into `directory`, whose files belong to the running user and take the
  // archive's mode bits exactly, whatever the umask. Both name the operation first ("-tvf",
  // "-xf"), then the archive; the extraction's directory is its fourth argument.
  virtual std::vector<std::string> listingArguments(const std::string& archive,
                                                    const std::string& decompressor) const = 0;
  virtual std::vector<std::string> extractionArguments(const std::string& archive, const std::string& directory,
                                                       const std::string& decompressor) const = 0;

  // The member one line of the listing shows (without its line break), or nothing when the line
  // is not exactly a member line of this dialect (a warning, a line cut short, anything else).
  virtual std::optional<ListedMember> memberOf(std::string_view line) const = 0;
};

// GNU tar (/usr/bin/tar on Linux): the listing with --numeric-owner --full-time
// --quoting-style=c, each line MODE UID/GID SIZE DATE TIME, then the name in C quotes, then for a
// link " -> " and for a hard link " link to " and the quoted target; the decompressor given as
// --use-compress-program, which tar splits into words as a shell would.
const TarDialect& gnuTar();

}  // namespace corvane
