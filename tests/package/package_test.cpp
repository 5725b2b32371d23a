#include "package/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <regex>
#include <stdexcept>
#include <vector>

#include "common/settings.h"
#include "primitives/digest.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

using test::failureOf;
using test::TempDir;

TEST(Catalogue, EntriesNameTheTwoArchivesAndCarryWellFormedData) {
  EXPECT_EQ(Package::intel().name, "corvane-serato-21.8.3-intel.app.tar.gz");
  EXPECT_EQ(Package::arm().name, "corvane-serato-21.8.3-apple-silicon.app.tar.gz");
  EXPECT_EQ(expectedArchitecture(Package::intel()), "x86_64");
  EXPECT_EQ(expectedArchitecture(Package::arm()), "arm64");
  for (const Package* entry : {&Package::intel(), &Package::arm()}) {
    EXPECT_TRUE(std::regex_match(entry->sha, std::regex("[0-9a-f]{64}"))) << entry->sha;
    EXPECT_GE(entry->bytes, 0);
  }
}

// The host is the build's; the scheme, the base's path and the file names are fixed, the name
// following the base's final "/" with nothing added and nothing encoded.
TEST(Catalogue, DownloadLocationIsTheBaseImmediatelyFollowedByTheName) {
  ASSERT_EQ(publicBase.rfind("https://", 0), 0u);
  const std::string host = publicBase.substr(8, publicBase.find('/', 8) - 8);
  const std::string base = "https://" + host +
      "/remote-support/Corvane%E4%BE%BF%E6%90%BA%E6%9B%B4%E6%96%B0%E5%8C%85/21.8.3-serato/";
  EXPECT_EQ(downloadLocation(Package::intel(), publicBase), base + "corvane-serato-21.8.3-intel.app.tar.gz");
  EXPECT_EQ(downloadLocation(Package::arm(), publicBase), base + "corvane-serato-21.8.3-apple-silicon.app.tar.gz");
  EXPECT_EQ(downloadLocation(Package{"a b%20c.tar.gz", "", 0}, "https://h/d/"), "https://h/d/a b%20c.tar.gz");
}

TEST(DisplayLocation, ShowsEscapedUtf8AsTextAndKeepsEveryOtherEscape) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://127.0.0.1:8443/remote-support/Corvane%E4%BE%BF%E6%90%BA%E6%9B%B4%E6%96%B0%E5%8C%85/21.8.3-serato/x.tar.gz",
       "https://127.0.0.1:8443/remote-support/Corvane便携更新包/21.8.3-serato/x.tar.gz"},
      {"https://h/plain-name_1.2~x", "https://h/plain-name_1.2~x"},
      // Lowercase hex, and unreserved ASCII spelt as escapes.
      {"https://h/%e4%be%bf%41", "https://h/便A"},
      // Escapes whose decoding would name another location or break the line.
      {"https://h/a%2Fb%3Fc%23d%25e%20f%0Ag", "https://h/a%2Fb%3Fc%23d%25e%20f%0Ag"},
      {"https://h/%E3%80%80%E2%80%AE%C2%A0x", "https://h/%E3%80%80%E2%80%AE%C2%A0x"},
      // Bytes that are not UTF-8: a lone lead byte, a stray continuation byte, an overlong "/",
      // a surrogate; the valid character beside them is still decoded.
      {"https://h/%E4%BE%E4%BE%BF", "https://h/%E4%BE便"},
      {"https://h/%BF%E4%BE%BF", "https://h/%BF便"},
      {"https://h/%C0%AF", "https://h/%C0%AF"},
      {"https://h/%ED%A0%80", "https://h/%ED%A0%80"},
      // Not an escape at all.
      {"https://h/100%", "https://h/100%"},
      {"https://h/%E4%B", "https://h/%E4%B"},
      {"https://h/%zz", "https://h/%zz"},
  };
  for (const auto& [location, shown] : rows) EXPECT_EQ(displayLocation(location), shown) << location;
}

// The two reads the package phase makes: the proof, then the decompression from the descriptor
// that proved.
std::exception_ptr proveThenDecompress(const Package& package, const std::string& archive,
                                       const DecompressedBytes& decompressed) {
  ArchivePieces pieces;
  const std::unique_ptr<platform::ReadableFile> file = openVerifiedPackage(package, archive, {}, &pieces);
  return decompressVerifiedPackage(package, *file, pieces, decompressed);
}

class VerifyPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "archive line " + std::to_string(i) + "\n";
    test::writeFile(archive, content);
    good = Package{"corvane-serato-21.8.3-intel.app.tar.gz", digest(archive),
                   static_cast<int64_t>(content.size())};
  }

  TempDir dir;
  const std::string archive = dir / "some other name.bin";
  Package good;
};

TEST_F(VerifyPackage, AcceptsOnlyTheCataloguedBytes) {
  const std::string rejected = std::string("RepairError: ") + packageRejectedMessage;
  std::string content = test::readFile(archive);
  struct Case {
    const char* what;
    std::string content;
    Package package;
    std::string expected;
  };
  Package upper = good;
  for (char& c : upper.sha) c = static_cast<char>(std::toupper(c));
  std::string changed = content;
  changed[changed.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"the right archive under any name", content, good, "nothing thrown"},
      {"one byte short", content.substr(0, content.size() - 1), good, rejected},
      {"one byte longer", content + "x", good, rejected},
      {"one byte changed", changed, good, rejected},
      {"catalogue digest in uppercase", content, upper, rejected},
  };
  for (const Case& c : cases) {
    test::writeFile(archive, c.content);
    EXPECT_EQ(failureOf([&] { verifyPackage(c.package, archive); }), c.expected) << c.what;
    // The check before decompressing gives the same verdict, the stream being no gzip at all
    // playing no part in it.
    EXPECT_EQ(failureOf([&] { proveThenDecompress(c.package, archive, [](const uint8_t*, std::size_t) {}); }),
              c.expected)
        << c.what;
    EXPECT_EQ(test::readFile(archive), c.content) << c.what << ": the archive must be untouched";
  }
}

// Bytes that compress poorly and well, several MiB: more chunks than the reader keeps in flight.
std::string mixedContent() {
  std::string content;
  uint32_t state = 21;
  for (int i = 0; i < 6 << 20; ++i) {
    state = state * 1664525u + 1013904223u;
    content += (i / 65536) % 2 ? static_cast<char>(state >> 24) : static_cast<char>('a' + i % 7);
  }
  return content;
}

// The stream decompressed on the proving read is exactly what gzip -d makes of the archive when
// it is sound; when it is not, or its receiver fails, the verdict is still the check's own and
// the reason comes back instead.
TEST(DecompressVerifiedPackage, HandsOnExactlyTheSoundStreamAndOnlyReportsWhatStoppedIt) {
  TempDir dir;
  const std::string plain = dir / "plain";
  test::writeFile(plain, mixedContent());
  ASSERT_EQ(test::shell("gzip -c " + plain + " >" + dir / "sound.gz"), 0);
  // The last member's CRC-32, in the trailer's first byte, changed.
  ASSERT_EQ(test::shell("cp " + dir / "sound.gz" + " " + dir / "crc.gz" + " && size=$(stat -c %s " + dir / "crc.gz" +
                        ") && printf '\\377' | dd of=" + dir / "crc.gz" +
                        " bs=1 seek=$((size - 8)) conv=notrunc 2>/dev/null"),
            0);
  ASSERT_EQ(test::shell("head -c 1000000 " + dir / "sound.gz" + " >" + dir / "short.gz"), 0);
  struct Case {
    const char* what;
    std::string archive;
    bool throwingReceiver;
    std::string unfinished;  // what came back, or "" for nothing
  };
  const Case cases[] = {
      {"a sound stream", dir / "sound.gz", false, ""},
      {"a damaged CRC-32", dir / "crc.gz", false, "invalid compressed data: crc or length error"},
      {"a stream cut short", dir / "short.gz", false, "unexpected end of input"},
      {"no gzip at all", plain, false, "not in gzip format"},
      {"a receiver that fails", dir / "sound.gz", true, "the receiver is full"},
  };
  for (const Case& c : cases) {
    const Package package{"p.tar.gz", digest(c.archive), static_cast<int64_t>(test::readFile(c.archive).size())};
    std::string received;
    std::exception_ptr unfinished;
    ASSERT_EQ(failureOf([&] {
                unfinished = proveThenDecompress(package, c.archive, [&](const uint8_t* data, std::size_t size) {
                  if (c.throwingReceiver && !received.empty()) throw std::runtime_error("the receiver is full");
                  received.append(reinterpret_cast<const char*>(data), size);
                });
              }),
              "nothing thrown")
        << c.what;
    std::string reason;
    try {
      if (unfinished) std::rethrow_exception(unfinished);
    } catch (const std::exception& error) {
      reason = error.what();
    }
    EXPECT_EQ(reason, c.unfinished) << c.what;
    if (c.unfinished.empty()) {
      EXPECT_TRUE(received == test::readFile(plain)) << c.what << ": not the stream";
    }

    // The same archive catalogued with another digest is refused, whatever its stream.
    Package other = package;
    other.sha[0] = other.sha[0] == '0' ? '1' : '0';
    EXPECT_EQ(failureOf([&] { proveThenDecompress(other, c.archive, [](const uint8_t*, std::size_t) {}); }),
              std::string("RepairError: ") + packageRejectedMessage)
        << c.what;
  }
}

// The decompressing read is of the descriptor proved, each piece proved again before it is
// decompressed: an archive replaced at its path since its proof is still read as proved; one
// written in place since is refused, whatever its new stream holds, and nothing of the piece
// written is decompressed: of a write in its first piece nothing at all, of one in its last
// piece no more than the start the pieces before it hold.
TEST(DecompressVerifiedPackage, ReadsTheObjectProvedAndRefusesItWhenWrittenSince) {
  TempDir dir;
  const std::string plain = dir / "plain", archive = dir / "p.tar.gz", other = dir / "other.gz";
  test::writeFile(plain, mixedContent());
  ASSERT_EQ(test::shell("gzip -c " + plain + " >" + archive + " && gzip -c /dev/null >" + other), 0);
  const Package package{"p.tar.gz", digest(archive), static_cast<int64_t>(test::readFile(archive).size())};
  struct Case {
    const char* what;
    std::string change;  // a shell command run between the proof and the decompression
    std::string expected;
    bool nothingDecompressed = false;  // of a refused one
  };
  const int64_t lastPiece = (package.bytes - 1) / ArchivePieces::pieceBytes * ArchivePieces::pieceBytes;
  ASSERT_GT(lastPiece, 0) << "more pieces than one";
  const Case cases[] = {
      {"replaced at its path", "mv " + other + " " + archive, "nothing thrown"},
      {"written in place", "printf '\\037' | dd of=" + archive + " bs=1 seek=100 conv=notrunc 2>/dev/null",
       std::string("RepairError: ") + packageRejectedMessage, true},
      {"written in place in its last piece",
       "printf '\\037' | dd of=" + archive + " bs=1 seek=" + std::to_string(lastPiece) + " conv=notrunc 2>/dev/null",
       std::string("RepairError: ") + packageRejectedMessage},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(test::shell("gzip -c " + plain + " >" + archive + " && gzip -c /dev/null >" + other), 0);
    ArchivePieces pieces;
    const std::unique_ptr<platform::ReadableFile> file = openVerifiedPackage(package, archive, {}, &pieces);
    ASSERT_EQ(test::shell(c.change), 0) << c.what;
    std::string received;
    EXPECT_EQ(failureOf([&] {
                decompressVerifiedPackage(package, *file, pieces, [&](const uint8_t* data, std::size_t size) {
                  received.append(reinterpret_cast<const char*>(data), size);
                });
              }),
              c.expected)
        << c.what;
    const std::string whole = test::readFile(plain);
    if (c.expected == "nothing thrown") {
      EXPECT_TRUE(received == whole) << c.what;
    } else {
      EXPECT_TRUE(whole.starts_with(received) && received.size() < whole.size()) << c.what;
      if (c.nothingDecompressed) {
        EXPECT_EQ(received.size(), 0u) << c.what;
      }
    }
  }
}

// The proof after an earlier read: the archive read again piece by piece, on one thread or
// many, against the pieces' digests that the earlier read took while it proved the whole. Any
// byte changed since, in the first piece or the last, or a size changed, is a rejection.
TEST(VerifyPackagePieces, ProvesPieceByPieceAgainstTheReadThatProvedTheWhole) {
  TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  // Three pieces, the last one short.
  ASSERT_EQ(test::shell("head -c " + std::to_string(ArchivePieces::pieceBytes * 5 / 2) + " /dev/urandom | gzip -1 >" +
                        archive),
            0);
  const std::string content = test::readFile(archive);
  const Package package{"p.tar.gz", digest(archive), static_cast<int64_t>(content.size())};
  ArchivePieces pieces;
  openVerifiedPackage(package, archive, {}, &pieces);
  ASSERT_EQ(pieces.digests.size(), 3u);
  const auto changedAt = [&](std::size_t at) {
    std::string changed = content;
    changed[at] ^= 0x01;
    return changed;
  };
  const std::string rejected = std::string("RepairError: ") + packageRejectedMessage;
  struct Case {
    const char* what;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"the same bytes", content, "nothing thrown"},
      {"a byte changed in the first piece", changedAt(0), rejected},
      {"a byte changed in the last piece", changedAt(content.size() - 1), rejected},
      {"one byte longer", content + "x", rejected},
  };
  for (const unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      test::writeFile(archive, c.content);
      EXPECT_EQ(failureOf([&] { openVerifiedPackage(package, archive, pieces, threads); }), c.expected)
          << c.what << ", " << threads << " threads";
    }
  }
  ArchivePieces fewer = pieces;
  fewer.digests.pop_back();
  test::writeFile(archive, content);
  EXPECT_EQ(failureOf([&] { openVerifiedPackage(package, archive, fewer, 4); }), rejected);
}

TEST_F(VerifyPackage, MissingArchiveFailsWithTheFileSystemsOwnError) {
  const std::string missing = dir / "absent.tar.gz";
  auto error = test::thrown<SystemError>([&] { verifyPackage(good, missing); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnum(), ENOENT);
  EXPECT_EQ(error->path(), missing);
}

// A directory has a size but cannot be hashed: a wrong size must be rejected before any read,
// and only a matching size reaches the digest (whose own error then shows that it ran).
TEST_F(VerifyPackage, SizeIsTestedBeforeTheArchiveIsRead) {
  const std::string directory = dir / "not-a-file";
  test::makeDirs(directory);
  Package package = good;
  struct stat info {};
  ASSERT_EQ(lstat(directory.c_str(), &info), 0);

  package.bytes = info.st_size - 1;
  EXPECT_EQ(failureOf([&] { verifyPackage(package, directory); }),
            std::string("RepairError: ") + packageRejectedMessage);

  package.bytes = info.st_size;
  auto error = test::thrown<SystemError>([&] { verifyPackage(package, directory); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path(), directory);
  error = test::thrown<SystemError>(
      [&] { proveThenDecompress(package, directory, [](const uint8_t*, std::size_t) {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path(), directory);
}

}  // namespace
}  // namespace corvane
