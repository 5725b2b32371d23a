/*
 * Finds, writes and reads back the seal of a bundle. When signing, a scanned table becomes XML in
 * sealBytes(), which writeSeal() puts in place through a temporary file and a rename; when
 * verifying, readSeal() fetches the bytes and parseSeal() turns them back into a table to compare.
 * The location helpers rest on kindAt(), which reports a link as a link. Failed system calls
 * surface as SystemError, while a seal that is unacceptable in itself ends as an empty optional or
 * a SealError.
 */
#include "tools/codesign/seal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/system_error.h"
#include "platform/property_list.h"
#include "platform/untrusted.h"

namespace corvane::seal {

namespace {

using platform::Location;
using platform::OpenObject;
using platform::PropertyList;

// A seal larger than this is not one sign() wrote for any real bundle (some hundred bytes per
// sealed object): it is refused unread rather than held in memory.
constexpr std::size_t maxSealBytes = 64u << 20;

// write() may take fewer bytes than offered, so `done` advances by what was accepted and the loop
// offers the rest; an interrupted call is repeated from the same place. errno is copied first
// because building the message could change it.
void writeAll(int fd, const std::string& bytes, const fs::path& path) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      int errnum = errno;
      if (errnum == EINTR) continue;
      throw SystemError("写入", path.string(), errnum);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// An absent member and a value of the wrong length give the same empty result, so a 31-byte digest
// counts as no digest.
std::optional<std::string> dataValue(const std::optional<PropertyList::Value>& value, std::size_t length) {
  std::optional<std::string> bytes = value ? value->data() : std::nullopt;
  if (!bytes || bytes->size() != length) return std::nullopt;
  return bytes;
}

// Exactly one member is allowed, so an item holding both hash2 and symlink is refused rather than
// settled by the order of the tests below.
std::optional<Entry> sealedEntry(const PropertyList::Value& item) {
  if (!item.isDictionary() || item.members().size() != 1) return std::nullopt;
  if (auto hash = dataValue(item.member("hash2"), 32)) return Entry{Kind::file, *hash};
  std::optional<PropertyList::Value> link = item.member("symlink");
  if (auto text = link ? link->text() : std::nullopt) return Entry{Kind::link, *text};
  if (auto hash = dataValue(item.member("cdhash"), 32)) return Entry{Kind::nested, *hash};
  return std::nullopt;
}

}  // namespace

fs::file_type kindAt(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  // Tested before `ec`, which may be set for a missing path too: absence is an answer here, not an
  // error.
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (ec) throw SystemError("读取属性", path.string(), ec.value());
  return status.type();
}

fs::path contentRoot(const fs::path& bundle) {
  fs::path contents = bundle / "Contents";
  return kindAt(contents) == fs::file_type::directory ? contents : bundle;
}

fs::path sealPath(const fs::path& bundle) {
  return contentRoot(bundle) / sealDirectoryName / sealFileName;
}

bool hasSeal(const fs::path& bundle) {
  // The directory is checked separately because kindAt() leaves only the last component of a path
  // unfollowed; the second test alone would accept a seal reached through a linked directory.
  return kindAt(contentRoot(bundle) / sealDirectoryName) == fs::file_type::directory &&
         kindAt(sealPath(bundle)) == fs::file_type::regular;
}

std::string sealBytes(const Table& table, const fs::path& path) {
  platform::PropertyListWriter list;
  platform::PropertyListWriter::Dictionary files = list.root().dictionary("files2");
  for (const auto& [relative, entry] : table) {
    platform::PropertyListWriter::Dictionary item = files.dictionary(relative);
    switch (entry.kind) {
      case Kind::file:
        item.data("hash2", entry.value);
        break;
      case Kind::link:
        item.text("symlink", entry.value);
        break;
      case Kind::nested:
        item.data("cdhash", entry.value);
        break;
      // signOne() throws on such entries before it gets here; one that did arrive would leave an
      // empty dictionary, which sealedEntry() refuses.
      case Kind::other:
        break;
    }
  }
  return list.xml(path.string());
}

// Creates one directory level at most, so `root` must already exist. From the opened folder on,
// files are created and renamed relative to its descriptor, not by looking the path up again.
void writeSeal(const fs::path& root, const std::string& bytes) {
  fs::path directory = root / sealDirectoryName;
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    int errnum = errno;
    throw SystemError("创建文件夹", directory.string(), errnum);
  }
  OpenObject folder = platform::openDirectory(Location::of(directory.string()));
  // Fixed modes, so that the seal's directory and file look the same whatever the umask.
  if (::fchmod(folder.fd(), 0755) != 0) {
    int errnum = errno;
    throw SystemError("设置权限", directory.string(), errnum);
  }

  // A name nothing in the directory has: what the bundle keeps there is sealed and stays as it
  // is, and a link under that name is never written through.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = std::string(sealFileName) + ".new";
    if (attempt > 0) {
      temp += '.';
      temp += std::to_string(attempt);
    }
    // O_EXCL fails with EEXIST on a name already taken, even by a link, and the loop moves on: the
    // suffix is .new, then .new.1, then .new.2. Mode 0600 holds until the content is complete.
    fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) {
      int errnum = errno;
      throw SystemError("写入", (directory / temp).string(), errnum);
    }
  }
  OpenObject out(fd, {});
  writeAll(out.fd(), bytes, directory / temp);
  if (::fchmod(out.fd(), 0644) != 0) {
    int errnum = errno;
    throw SystemError("设置权限", (directory / temp).string(), errnum);
  }
  // Closed by hand because close() can report a write error that came late; release() gives up the
  // descriptor so that it is not closed twice.
  if (::close(out.release()) != 0) {
    int errnum = errno;
    throw SystemError("写入", (directory / temp).string(), errnum);
  }
  // The rename makes the new seal appear whole or not at all.
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), sealFileName) != 0) {
    int errnum = errno;
    throw SystemError("写入", (directory / sealFileName).string(), errnum);
  }
}

// Empty when the file is refused or too large; other failures pass through as exceptions. An empty
// file yields an empty string, which is left to parseSeal() to judge.
std::optional<std::string> readSeal(const fs::path& path) {
  std::optional<OpenObject> file;
  try {
    file.emplace(platform::openRegularFile(Location::of(path.string())));
  } catch (const platform::RefusedFile&) {
    return std::nullopt;
  }
  std::string bytes;
  std::vector<char> chunk(1 << 16);
  while (std::size_t got = platform::readSome(file->fd(), chunk.data(), chunk.size(), path.string())) {
    // Counts the bytes really read, before they are appended, so a file that grows meanwhile
    // cannot pass the limit: 1024 full chunks of 64 KiB are just accepted, one byte more is not.
    if (bytes.size() + got > maxSealBytes) return std::nullopt;
    bytes.append(chunk.data(), got);
  }
  return bytes;
}

Table parseSeal(const std::string& bytes, const std::string& bundle) {
  std::optional<PropertyList> list;
  try {
    list.emplace(PropertyList::parseXml(bytes, bundle));
  } catch (const SystemError&) {
    // A parse failure means a bad seal here, so it is reported as the bundle's fault and not as a
    // system error.
    throw SealError(bundle, invalidResource);
  }
  std::optional<PropertyList::Value> files = list->root().member("files2");
  if (!files || !files->isDictionary()) throw SealError(bundle, invalidResource);

  Table table;
  bool wellFormed = true;
  for (const auto& [key, item] : files->members()) {
    if (std::optional<Entry> entry = sealedEntry(item)) {
      table[key] = *entry;
    } else {
      wellFormed = false;
    }
  }
  // One malformed item rejects the whole seal; a partial table is never returned.
  if (!wellFormed) throw SealError(bundle, invalidResource);
  return table;
}

}  // namespace corvane::seal
