// codesign: every way a sealed bundle can be broken, on one hashing thread and on several, the
// seal's layout, and signing's refusals.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/property_list.h"
#include "primitives/digest.h"
#include "tests/platform/hostile_files.h"
#include "tests/support/temp_tree.h"
#include "tests/tools/tool_run.h"
#include "tools/codesign/seal.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

// These texts are compared in full with what the tool prints after the bundle's path, so a change
// of wording in the tool has to be made here as well.
const std::string notSigned = "code object is not signed at all";
const std::string invalidResource = "a sealed resource is missing or invalid";
const std::string invalidNested = "nested code is modified or invalid";
const std::string unsealedRootContents = "unsealed contents present in the bundle root";
const std::string invalidLinkDestination = "invalid destination for symbolic link in bundle";

// An application with an executable, resources, relative links (one of them climbing out of
// MacOS/ and back in) and a nested framework in the shallow layout; not sealed.
std::string makeBundle(const TempDir& dir, const std::string& name = "Corvane.app") {
  const std::string app = dir / name;
  writeFile(app + "/Contents/Info.plist", "<plist><dict/></plist>\n");
  // The literal is split because "\x7fE" would read E as a further hex digit. The length 4 takes
  // exactly the byte 0x7f and the letters ELF.
  writeFile(app + "/Contents/MacOS/Corvane", std::string("\x7f" "ELF", 4) + "main");
  writeFile(app + "/Contents/Resources/lyrics.txt", "la la la\n");
  // An empty file with a leading dot: it has to be sealed like the others, though it has no
  // content to hash and is hidden from a plain listing.
  writeFile(app + "/Contents/Resources/.hidden", "");
  makeSymlink("lyrics.txt", app + "/Contents/Resources/current.txt");
  makeSymlink("../Resources/lyrics.txt", app + "/Contents/MacOS/lyrics.txt");
  writeFile(app + "/Contents/Frameworks/Kit.framework/Kit", "kit code");
  writeFile(app + "/Contents/Frameworks/Kit.framework/Resources/Info.plist", "<plist/>\n");
  return app;
}

std::string sealedBundle(const TempDir& dir) {
  std::string app = makeBundle(dir);
  // The framework starts out unsealed, so signing has to be deep; without that it is refused, as
  // the case nested_unsealed_without_deep below expects.
  seal::sign(app, {.force = false, .deep = true});
  return app;
}

const std::string kitFramework = "/Contents/Frameworks/Kit.framework";

void replaceWithLink(const std::string& path, const std::string& target) {
  // The old entry has to go first, because creating a link fails where something already exists.
  // remove_all takes a file, a link or a whole directory alike.
  fs::remove_all(path);
  makeSymlink(target, path);
}

// Rewrites the outer seal alone, so that a change made after the first sealing becomes part of it.
// The nested framework keeps the seal it has and must have one, since signing without deep does
// not supply it.
void resign(const std::string& app) { seal::sign(app, {.force = true, .deep = false}); }

// Replaces the first `text` in the seal of `app` with `with`.
void editSeal(const std::string& app, const std::string& text, const std::string& with) {
  const std::string seal = app + "/Contents/_CodeSignature/CodeResources";
  std::string bytes = readFile(seal);
  // ASSERT_NE leaves just this function when the text is absent. The caller carries on with the
  // seal unedited, but the test is already marked as failed.
  std::size_t at = bytes.find(text);
  ASSERT_NE(at, std::string::npos) << text;
  writeFile(seal, bytes.replace(at, text.size(), with));
}

// One way to alter a sealed bundle, and the verdict it must bring. `change` runs after sealing, so
// a row whose alteration is meant to be part of the seal has to sign again itself. `name` becomes
// part of the test's name and must therefore be unique and made of letters, digits and
// underscores.
struct BreakRow {
  const char* name;
  std::function<void(const std::string& app)> change;
  std::vector<std::string> flags;  // between "--verify" and the bundle
  int status;
  std::string reason;  // after "BUNDLE: "; empty when the verification passes
};

// How the library is checked: on 1 thread, one file after another, is the sequential check; the
// others, more threads and files hashed side by side, must give its verdict.
struct Hashing {
  unsigned threads;
  seal::Batching batching;
};
// Thread count and batching vary independently, so batching is tried on a single thread too. 16
// threads are more than the small bundle has files, which leaves some of them without work.
const std::vector<Hashing> hashings{{1, seal::Batching::never}, {2, seal::Batching::never}, {5, seal::Batching::never},
                                    {16, seal::Batching::never}, {1, seal::Batching::always}, {5, seal::Batching::always}};

// Labels a failed expectation with its configuration, for example "5 threads, side by side".
std::ostream& operator<<(std::ostream& out, const Hashing& hashing) {
  return out << hashing.threads << " threads" << (hashing.batching == seal::Batching::always ? ", side by side" : "");
}

// What `codesign --verify FLAGS app` prints on standard error, from the library hashing as
// `hashing` says: its one line, or nothing when the seal holds.
std::string libraryVerdict(const std::string& app, const std::vector<std::string>& flags, Hashing hashing) {
  auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
  try {
    seal::verify(app, {.deep = has("--deep"),
                       .strict = has("--strict"),
                       .threads = hashing.threads,
                       .batching = hashing.batching});
    return "";
  } catch (const seal::SealError& error) {
    // A SealError's text already begins with the path of the bundle at fault, so just the newline
    // is added. The handler below puts the path in front of other errors, and so it must come
    // second.
    return std::string(error.what()) + "\n";
  } catch (const std::exception& error) {
    return app + ": " + error.what() + "\n";
  }
}

// Holds no state; it just binds the rows to the test. The instantiated tests run under the name
// Bundles/CodesignVerify, so the plain tests named CodesignVerify further down do not clash with
// them.
class CodesignVerify : public testing::TestWithParam<BreakRow> {};

TEST_P(CodesignVerify, ExitStatusAndReason) {
  TempDir dir;
  const std::string app = sealedBundle(dir);
  GetParam().change(app);
  std::vector<std::string> args{"--verify"};
  args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
  args.push_back(app);
  ToolRun run = runTool("codesign", args);
  EXPECT_EQ(run.status, GetParam().status);
  // The whole of standard error is compared, so a second line of output fails a row just as a
  // wrong reason does.
  EXPECT_EQ(run.err, GetParam().reason.empty() ? "" : app + ": " + GetParam().reason + "\n");
  EXPECT_EQ(run.out, "");
  for (const Hashing& hashing : hashings) {
    // The library is held to what the tool has just printed, not to the row's reason, so a
    // difference here means that the two disagree or that the thread count changes the verdict.
    EXPECT_EQ(libraryVerdict(app, GetParam().flags, hashing), run.err) << hashing;
  }
}

// By the rows below, --deep looks into nested code as well, while --strict adds the rules on the
// bundle root and on where links lead.
const std::vector<std::string> deepStrict{"--deep", "--strict"};

// Each row gets a freshly sealed bundle of its own, so rows neither build on one another nor
// depend on their order. Several come in pairs that differ just in the flags and show which flag
// the verdict hangs on.
INSTANTIATE_TEST_SUITE_P(
    Bundles, CodesignVerify,
    testing::Values(
        BreakRow{"intact", [](const std::string&) {}, {}, 0, ""},
        BreakRow{"intact_deep_strict", [](const std::string&) {}, deepStrict, 0, ""},
        BreakRow{"byte_changed", [](const std::string& a) {
                   // The new text is as long as the old one, 9 bytes, so a comparison of sizes
                   // would not notice it.
                   writeFile(a + "/Contents/Resources/lyrics.txt", "la la lb\n");
                 }, deepStrict, 1, invalidResource},
        BreakRow{"executable_changed", [](const std::string& a) {
                   // No flags at all: content is compared even in the plainest check.
                   writeFile(a + "/Contents/MacOS/Corvane", "patched");
                 }, {}, 1, invalidResource},
        BreakRow{"info_plist_removed", [](const std::string& a) {
                   fs::remove(a + "/Contents/Info.plist");
                 }, deepStrict, 1, invalidResource},
        BreakRow{"hidden_file_removed", [](const std::string& a) {
                   // The file was empty, so nothing but its entry in the seal can reveal that it
                   // is gone.
                   fs::remove(a + "/Contents/Resources/.hidden");
                 }, {}, 1, invalidResource},
        BreakRow{"file_added", [](const std::string& a) {
                   writeFile(a + "/Contents/Resources/extra.txt", "x");
                 }, deepStrict, 1, invalidResource},
        BreakRow{"file_added_beside_the_seal", [](const std::string& a) {
                   // The file lies directly in Contents, outside Resources and MacOS: the seal
                   // covers the whole of Contents and not just its known folders.
                   writeFile(a + "/Contents/extra", "x");
                 }, {}, 1, invalidResource},
        BreakRow{"file_replaced_by_link", [](const std::string& a) {
                   // The link stays inside the bundle, so the strict rule on destinations has
                   // nothing against it. What breaks the seal is that a link stands where a file
                   // was sealed.
                   replaceWithLink(a + "/Contents/MacOS/Corvane", "../Resources/lyrics.txt");
                 }, deepStrict, 1, invalidResource},
        BreakRow{"file_replaced_by_directory", [](const std::string& a) {
                   fs::remove(a + "/Contents/Resources/lyrics.txt");
                   // An empty directory is no resource of its own, as empty_directory_added shows,
                   // so here the sealed file simply counts as missing.
                   makeDirs(a + "/Contents/Resources/lyrics.txt");
                 }, deepStrict, 1, invalidResource},
        BreakRow{"link_retargeted", [](const std::string& a) {
                   // Both texts lead to the same file. The seal records a link's text, not its
                   // destination, so "./lyrics.txt" is not "lyrics.txt".
                   replaceWithLink(a + "/Contents/Resources/current.txt", "./lyrics.txt");
                 }, {}, 1, invalidResource},
        BreakRow{"link_replaced_by_its_target", [](const std::string& a) {
                   fs::remove(a + "/Contents/Resources/current.txt");
                   // The file gets the very bytes the link led to, so a check that followed links
                   // would see no difference.
                   writeFile(a + "/Contents/Resources/current.txt", "la la la\n");
                 }, {}, 1, invalidResource},
        // Directories are sealed only through what they hold.
        BreakRow{"empty_directory_added", [](const std::string& a) {
                   makeDirs(a + "/Contents/Resources/empty");
                 }, deepStrict, 0, ""},
        BreakRow{"nested_changed_shallow_check", [](const std::string& a) {
                   // The framework's own seal file is untouched, and that is what the outer seal
                   // records. The patched file can come to light only when the framework is
                   // checked against its own seal, which takes --deep.
                   writeFile(a + kitFramework + "/Kit", "patched kit");
                 }, {"--strict"}, 0, ""},
        BreakRow{"nested_changed_deep_check", [](const std::string& a) {
                   writeFile(a + kitFramework + "/Kit", "patched kit");
                 }, deepStrict, 1, invalidNested},
        BreakRow{"nested_resealed", [](const std::string& a) {
                   writeFile(a + kitFramework + "/Kit", "patched kit");
                   // The framework is now consistent in itself, but its seal file has new bytes.
                   // The outer seal holds the digest of the old ones, so the mismatch shows even
                   // without --deep.
                   seal::sign(a + kitFramework, {.force = true, .deep = false});
                 }, {}, 1, invalidNested},
        BreakRow{"nested_seal_removed", [](const std::string& a) {
                   // The framework is still there but has no seal to compare, which is a fault of
                   // nested code. In the next row the whole framework is gone, and that counts as
                   // a missing resource.
                   fs::remove_all(a + kitFramework + "/_CodeSignature");
                 }, {}, 1, invalidNested},
        BreakRow{"nested_removed", [](const std::string& a) { fs::remove_all(a + kitFramework); },
                 deepStrict, 1, invalidResource},
        BreakRow{"nested_added", [](const std::string& a) {
                   writeFile(a + "/Contents/PlugIns/New.bundle/New", "new");
                   // The new bundle has a valid seal, so nothing is wrong with it as nested code.
                   // It is refused because the outer seal has no entry for it.
                   seal::sign(a + "/Contents/PlugIns/New.bundle", {});
                 }, {}, 1, invalidResource},
        BreakRow{"stray_file_in_root_strict", [](const std::string& a) {
                   // The file lies beside Contents, where the seal does not reach, so --strict is
                   // needed to object. The next row makes the same change without that flag and
                   // passes.
                   writeFile(a + "/README", "x");
                 }, deepStrict, 1, unsealedRootContents},
        BreakRow{"stray_file_in_root_lenient", [](const std::string& a) {
                   writeFile(a + "/README", "x");
                 }, {"--deep"}, 0, ""},
        BreakRow{"stray_link_in_root_strict", [](const std::string& a) {
                   // The link leads to a sealed file inside the bundle and is still stray: in the
                   // root, what counts is that the entry is there.
                   makeSymlink("Contents/MacOS/Corvane", a + "/Corvane");
                 }, {"--strict"}, 1, unsealedRootContents},
        BreakRow{"absolute_link_strict", [](const std::string& a) {
                   makeSymlink("/etc/hostname", a + "/Contents/Resources/host");
                   // Signing again makes the link a sealed resource. Without this step the row
                   // would fail as an added file and never reach the rule on destinations.
                   resign(a);
                 }, deepStrict, 1, invalidLinkDestination},
        BreakRow{"absolute_link_lenient", [](const std::string& a) {
                   makeSymlink("/etc/hostname", a + "/Contents/Resources/host");
                   resign(a);
                 }, {"--deep"}, 0, ""},
        BreakRow{"escaping_link_strict", [](const std::string& a) {
                   // Counted from Resources, the first ".." is Contents, the second the bundle and
                   // the third the directory around it, so the target lies beside the bundle.
                   makeSymlink("../../../outside", a + "/Contents/Resources/up");
                   resign(a);
                 }, {"--strict"}, 1, invalidLinkDestination},
        // Textually "here/../../.." stays in the bundle; followed as the file system does, it
        // climbs out, because "here" is Resources itself.
        BreakRow{"escaping_through_a_link_strict", [](const std::string& a) {
                   makeSymlink(".", a + "/Contents/Resources/here");
                   // As text, "here/.." cancels out and the other two steps lead to the bundle
                   // root, giving x inside it. Followed for real, "here" is Resources, and the
                   // three steps climb to Contents, to the bundle and out of it.
                   makeSymlink("here/../../../x", a + "/Contents/Resources/up");
                   resign(a);
                 }, {"--strict"}, 1, invalidLinkDestination},
        BreakRow{"link_to_the_bundle_root_strict", [](const std::string& a) {
                   // Two steps up from Resources is the bundle root itself, which still counts as
                   // inside. This is the limit case next to escaping_link_strict, which goes one
                   // step further.
                   makeSymlink("../..", a + "/Contents/Resources/top");
                   resign(a);
                 }, {"--strict"}, 0, ""},
        BreakRow{"link_loop_strict", [](const std::string& a) {
                   makeSymlink("b", a + "/Contents/Resources/a");
                   // Following a gives b, then a/x, then b/x, then a/x/x and so on: the path grows
                   // and never resolves. The check has to give up at some point and call the
                   // destination invalid.
                   makeSymlink("a/x", a + "/Contents/Resources/b");
                   resign(a);
                 }, {"--strict"}, 1, invalidLinkDestination},
        BreakRow{"escaping_link_in_nested_deep", [](const std::string& a) {
                   // From the framework's Resources, two steps up is Frameworks, so x would still
                   // be inside the application. The link is refused because nested code may not
                   // reach out of its own bundle.
                   makeSymlink("../../x", a + kitFramework + "/Resources/up");
                   // The framework is signed first because the outer seal records the digest of
                   // the framework's seal. In the opposite order the outer seal would be out of
                   // date at once.
                   seal::sign(a + kitFramework, {.force = true, .deep = false});
                   resign(a);
                 }, deepStrict, 1, invalidNested},
        BreakRow{"unsigned", [](const std::string& a) {
                   fs::remove_all(a + "/Contents/_CodeSignature");
                 }, {}, 1, notSigned},
        // A seal reached through a link is not the bundle's own, wherever it leads.
        BreakRow{"seal_directory_replaced_by_link", [](const std::string& a) {
                   fs::rename(a + "/Contents/_CodeSignature", a + "/../elsewhere");
                   // The link text is made absolute because a relative one would be resolved from
                   // Contents, where the link stands. The moved seal has its old bytes, so the
                   // link on the way to it is the one thing that changed.
                   makeSymlink(fs::absolute(a + "/../elsewhere").lexically_normal().string(),
                               a + "/Contents/_CodeSignature");
                 }, deepStrict, 1, notSigned},
        BreakRow{"nested_seal_directory_replaced_by_link", [](const std::string& a) {
                   fs::rename(a + kitFramework + "/_CodeSignature", a + kitFramework + "/Resources/seal");
                   // Here the seal stays within the framework and the link is relative, yet the
                   // outcome is the same. No --deep is needed, since the outer check already looks
                   // for the framework's seal.
                   makeSymlink("Resources/seal", a + kitFramework + "/_CodeSignature");
                 }, {}, 1, invalidNested},
        BreakRow{"contents_replaced_by_link", [](const std::string& a) {
                   fs::rename(a + "/Contents", a + "/Real");
                   // The path Contents/_CodeSignature/CodeResources still opens, but through a
                   // link. The bundle therefore counts as having no seal, not as having a broken
                   // one.
                   makeSymlink("Real", a + "/Contents");
                 }, {}, 1, notSigned},
        // Everything in the seal's directory but the seal file is sealed: whatever is added
        // there later is an added resource, whatever kind it is (a FIFO is never opened).
        BreakRow{"file_added_beside_the_seal_file", [](const std::string& a) {
                   writeFile(a + "/Contents/_CodeSignature/CodeDirectory", "x");
                 }, {}, 1, invalidResource},
        BreakRow{"link_added_beside_the_seal_file", [](const std::string& a) {
                   makeSymlink("/etc/passwd", a + "/Contents/_CodeSignature/passwd");
                 }, {}, 1, invalidResource},
        BreakRow{"fifo_added_beside_the_seal_file", [](const std::string& a) {
                   // Opening a FIFO for reading waits for a writer, so a check that tried to hash
                   // it would hang here and not fail.
                   ASSERT_EQ(mkfifo((a + "/Contents/_CodeSignature/pipe").c_str(), 0644), 0);
                 }, deepStrict, 1, invalidResource},
        BreakRow{"file_beside_the_seal_file_sealed_then_changed", [](const std::string& a) {
                   writeFile(a + "/Contents/_CodeSignature/CodeDirectory", "x");
                   // Signing comes between the two writes, so the seal holds the digest of "x".
                   // The later "y" shows that a file in this directory is compared like others,
                   // not just accepted or refused for being there.
                   resign(a);
                   writeFile(a + "/Contents/_CodeSignature/CodeDirectory", "y");
                 }, {}, 1, invalidResource},
        BreakRow{"link_beside_the_seal_file_sealed_strict", [](const std::string& a) {
                   makeSymlink("/etc/passwd", a + "/Contents/_CodeSignature/passwd");
                   // Once sealed, the link is no longer an added resource, and its absolute target
                   // is what --strict objects to. The next row drops that flag and passes.
                   resign(a);
                 }, deepStrict, 1, invalidLinkDestination},
        BreakRow{"link_beside_the_seal_file_sealed_lenient", [](const std::string& a) {
                   makeSymlink("/etc/passwd", a + "/Contents/_CodeSignature/passwd");
                   resign(a);
                 }, {"--deep"}, 0, ""},
        // Sealed again in the shallow layout: the seal holds, but an application without a
        // real Contents directory is refused by a strict check.
        BreakRow{"contents_replaced_by_link_resealed_strict", [](const std::string& a) {
                   fs::rename(a + "/Contents", a + "/Real");
                   makeSymlink("Real", a + "/Contents");
                   resign(a);
                 }, deepStrict, 1, unsealedRootContents},
        BreakRow{"contents_replaced_by_link_resealed_lenient", [](const std::string& a) {
                   fs::rename(a + "/Contents", a + "/Real");
                   makeSymlink("Real", a + "/Contents");
                   resign(a);
                 }, {"--deep"}, 0, ""},
        BreakRow{"contents_missing_resealed_strict", [](const std::string& a) {
                   // This removes the outer seal as well, so signing with force also has to work
                   // where there is nothing to replace. The result is a shallow bundle with a
                   // valid seal, which --strict refuses for an application.
                   fs::remove_all(a + "/Contents");
                   writeFile(a + "/Corvane", "code");
                   resign(a);
                 }, {"--strict"}, 1, unsealedRootContents},
        BreakRow{"seal_not_a_property_list", [](const std::string& a) {
                   // The seal file exists but cannot be parsed. That is reported as an invalid
                   // resource, whereas a bundle without the file is not signed at all.
                   writeFile(a + "/Contents/_CodeSignature/CodeResources", "not a seal");
                 }, {}, 1, invalidResource},
        // A link text with a NUL inside cannot be a link's: the seal is not one this tool wrote.
        BreakRow{"seal_link_text_with_nul", [](const std::string& a) {
                   const std::string seal = a + "/Contents/_CodeSignature/CodeResources";
                   std::string bytes = readFile(seal);
                   const std::string text = "<string>lyrics.txt</string>";
                   std::size_t at = bytes.find(text);
                   ASSERT_NE(at, std::string::npos);
                   // "<string>" is 8 characters long, so at + 9 is just behind the first letter
                   // and the text becomes "l", NUL, "yrics.txt". Read as a C string it would end
                   // after "l".
                   bytes.insert(at + 9, std::string(1, '\0'));
                   writeFile(seal, bytes);
                 }, {}, 1, invalidResource},
        BreakRow{"seal_without_files2", [](const std::string& a) {
                   // Well-formed XML and a valid property list, but with no list of files in it.
                   // It must not pass for a seal of an empty bundle.
                   writeFile(a + "/Contents/_CodeSignature/CodeResources",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
                 }, {}, 1, invalidResource},
        // A digest of 3 bytes, and a member with a second field: not what sign() writes.
        BreakRow{"seal_digest_too_short", [](const std::string& a) {
                   // "AAAA" is base64 for 3 bytes. The real digest stays behind as the value of
                   // the inserted key x, so keys and values still pair up and the file parses.
                   editSeal(a, "<key>hash2</key>", "<key>hash2</key><data>AAAA</data><key>x</key>");
                 }, {}, 1, invalidResource},
        BreakRow{"seal_member_with_two_fields", [](const std::string& a) {
                   // The link's text remains correct, so the extra field is the only thing that
                   // can be objected to.
                   editSeal(a, "<key>symlink</key>", "<key>note</key><string>x</string><key>symlink</key>");
                 }, {}, 1, invalidResource}),
    [](const testing::TestParamInfo<BreakRow>& info) { return std::string(info.param.name); });

// ---- Many files, several broken at once ---------------------------------------------------------

// 461 files in 10 folders (a few of them 1.2 MiB, so that digests take several chunks), two
// nested frameworks, and names whose walk order is not their byte order: the walk reads
// Resources/a/ before Resources/a.txt, while "a.txt" < "a/b". Every folder is open to others.
std::string makeLargeBundle(const TempDir& dir) {
  const std::string app = dir / "Many.app";
  const std::string contents = app + "/Contents";
  writeFile(contents + "/Info.plist", "<plist><dict/></plist>\n");
  writeFile(contents + "/MacOS/Many", "many code");
  writeFile(contents + "/Frameworks/1.txt", "before the frameworks");
  for (int i = 0; i < 40; ++i) {
    // Names run from r-100 to r-139 and sizes from 3000 to 3039 bytes, so each file of the
    // framework has content of its own.
    writeFile(contents + "/Frameworks/A.framework/Resources/r-" + std::to_string(100 + i), std::string(3000 + i, 'r'));
  }
  writeFile(contents + "/Frameworks/B.framework/B", "b code");
  writeFile(contents + "/Resources/a/b", "in a");
  writeFile(contents + "/Resources/a/c/d", "in a/c");
  writeFile(contents + "/Resources/a.txt", "beside a");
  for (int i = 0; i < 400; ++i) {
    // i = 0, 97, 194, 291 and 388 get 12 << 17 = 1572864 fill bytes, the others between 1037 and
    // 15763. Large and small files mixed make threads finish out of order.
    std::string content(i % 97 == 0 ? (12 << 17) : 1000 + 37 * i, static_cast<char>('a' + i % 26));
    // Folders hold 50 files each: i = 170 gives 170 / 50 = 3 and so d-3/f-270. Adding 100 keeps
    // the numbers at three digits, so byte order is also numeric order. The paths in the cases
    // below depend on this formula.
    writeFile(contents + "/Resources/d-" + std::to_string(i / 50) + "/f-" + std::to_string(100 + i), content + std::to_string(i));
  }
  makeSymlink("d-0/f-100", contents + "/Resources/first");
  seal::sign(app, {.force = false, .deep = true, .threads = 1});
  // mkdtemp creates its directory with mode 0700. The checks below run without privileges and have
  // to pass through it to reach the bundle.
  chmod(dir.path().c_str(), 0755);
  return app;
}

TEST(CodesignVerify, ManyBrokenAtOnceTheFirstDecidesOnEveryThreadCount) {
  // Several things broken at once, and the single line that must be reported. `before` runs first,
  // then `changed` is written, then `locked` loses its permissions. When `unreadable` is set it
  // replaces `reason`, because the expected line is then the error of opening that path.
  struct Case {
    const char* name;
    std::vector<std::string> changed;  // below Contents: written anew
    std::vector<std::string> locked;   // below Contents: made unreadable, after the changes
    std::vector<std::string> flags;
    std::string reason;                // after "BUNDLE: "
    std::string unreadable = {};       // below Contents: the file whose opening fails instead
    std::function<void(const std::string& app)> before = {};
  };
  // The beginning of a name, completed by two digits in the cases: nestedFile + "20" is r-120 in
  // the first framework.
  const std::string nestedFile = "Frameworks/A.framework/Resources/r-1";
  const std::vector<Case> cases{
      {.name = "changed_missing_added", .changed = {"Resources/d-3/f-270"}, .locked = {}, .flags = deepStrict,
       .reason = invalidResource, .before = [](const std::string& app) {
         // With f-270 rewritten as well, the bundle now has a changed, a missing and an added
         // file. All three carry the same reason, so the row asks that the verdict stay one line
         // on every configuration.
         fs::remove(app + "/Contents/Resources/d-5/f-360");
         writeFile(app + "/Contents/Resources/d-7/new", "x");
       }},
      // Frameworks/1.txt < Frameworks/A.framework < Resources/...
      {"nested_before_files", {nestedFile + "20", "Resources/d-2/f-200"}, {}, deepStrict, invalidNested},
      {"file_before_nested", {nestedFile + "20", "Frameworks/1.txt", "Resources/d-2/f-200"}, {}, deepStrict, invalidResource},
      // The links are checked before any content is compared.
      {.name = "escaping_link_after_changed_files", .changed = {"Frameworks/1.txt", nestedFile + "20"},
       .locked = {}, .flags = deepStrict, .reason = invalidLinkDestination, .before = [](const std::string& app) {
         // From d-6, the four steps up are Resources, Contents, the bundle and the directory
         // around it, so the link leads out.
         makeSymlink("../../../../x", app + "/Contents/Resources/d-6/up");
         // Seals the link. The files in `changed` are written after this function returns, so they
         // still break the new seal, and the row can show that the link is reported ahead of them.
         resign(app);
       }},
      // What cannot be read stops the walk: the first the walk reaches is reported, whatever
      // was found changed before it in byte order, and whatever can be read after it.
      {"unreadable_files", {"Frameworks/1.txt"},
       {"Resources/d-6/f-400", "Resources/a.txt", "Resources/a/b", "Resources/d-7"}, deepStrict, "",
       "Resources/a/b"},
      // The folder's error comes to light as a thread may still be opening the file before it.
      {"unreadable_file_then_folder", {}, {"Resources/a/c", "Resources/a/b"}, deepStrict, "", "Resources/a/b"},
      {"unreadable_folder_first", {}, {"Resources/d-3/f-250", "Resources/a.txt", "Resources/a"}, deepStrict, "",
       "Resources/a"},
      {"unreadable_outer_file_before_nested_check", {}, {nestedFile + "10", "Resources/d-4/f-300"}, deepStrict, "",
       "Resources/d-4/f-300"},
      {"unreadable_in_nested_deep", {"Resources/d-1/f-150"}, {nestedFile + "30", nestedFile + "10"}, deepStrict, "",
       nestedFile + "10"},
      {"unreadable_in_nested_shallow", {"Resources/d-1/f-150"}, {nestedFile + "10"}, {"--strict"}, invalidResource},
  };
  // Building and sealing the large bundle is done once; each case then works on a copy. The
  // prototype has to outlive the loop, since its path is the source of every copy.
  TempDir prototype;
  const std::string sealed = makeLargeBundle(prototype);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string app = dir / "Many.app";
    // -a keeps links as links and the modes as they are; a copy that followed links would already
    // break the seal. The target must not exist yet, or cp would put the bundle inside it.
    ASSERT_EQ(shell("cp -a '" + sealed + "' '" + app + "'"), 0);
    if (c.before) c.before(app);
    for (const std::string& path : c.changed) writeFile(app + "/Contents/" + path, "changed");
    // Locking comes last because a file without permissions, or one below a locked folder, could
    // no longer be written by an ordinary user.
    for (const std::string& path : c.locked) ASSERT_EQ(chmod((app + "/Contents/" + path).c_str(), 0), 0) << path;
    // Either the seal's reason or the message the operator reads for a path that cannot be opened,
    // which names the full path. Both follow the bundle's path and end in one newline.
    const std::string expected =
        app + (c.unreadable.empty() ? ": " + c.reason
                                    : ": 无法打开“" + app + "/Contents/" + c.unreadable + "”：没有访问权限。") + "\n";
    std::vector<std::string> args{"--verify"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(app);
    // Mode 0 does not keep root from reading, so with privileges the locked files would open and
    // the cases that expect an error would find none.
    ToolRun run = runToolWithoutPrivileges("codesign", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, expected);
    for (const Hashing& hashing : hashings) {
      // The library runs within the test process, so privileges are dropped around this one call.
      // Each configuration must name the same first fault, however its threads happen to be
      // scheduled.
      EXPECT_EQ(withoutPrivileges([&] { return libraryVerdict(app, c.flags, hashing); }), expected) << hashing;
    }
  }
}

TEST(CodesignVerify, NotABundle) {
  TempDir dir;
  writeFile(dir / "file", "x");
  ToolRun file = runTool("codesign", {"--verify", dir / "file"});
  EXPECT_EQ(file.status, 1);
  // The division binds tighter than the plus, so the text is appended to the finished path. An
  // existing plain file counts as unsigned, while the missing path below gives the system's own
  // error.
  EXPECT_EQ(file.err, dir / "file" + ": " + notSigned + "\n");
  ToolRun missing = runTool("codesign", {"--verify", "--deep", "--strict", dir / "none.app"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, dir / "none.app" + ": No such file or directory\n");
}

// ---- The seal itself ---------------------------------------------------------------------------

std::string hex(const std::string& bytes) {
  std::string text;
  // The bytes are taken as unsigned: a signed 0x80 would be widened to ffffff80 and cut down to
  // "ff" by the small buffer.
  for (unsigned char byte : bytes) {
    // Two digits and the terminating NUL.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(CodesignSeal, RecordsFilesLinksAndNestedSeals) {
  TempDir dir;
  const std::string app = sealedBundle(dir);
  const std::string path = app + "/Contents/_CodeSignature/CodeResources";
  platform::PropertyList seal = platform::PropertyList::parseXml(readFile(path), path);
  std::optional<platform::PropertyList::Value> files = seal.root().member("files2");
  ASSERT_TRUE(files);

  std::set<std::string> keys;
  for (const auto& member : files->members()) keys.insert(member.first);
  // The sets must match exactly. Paths are relative to Contents, the framework appears as one
  // entry without its files, and the seal file does not list itself.
  EXPECT_EQ(keys, (std::set<std::string>{"Frameworks/Kit.framework", "Info.plist", "MacOS/Corvane",
                                         "MacOS/lyrics.txt", "Resources/.hidden",
                                         "Resources/current.txt", "Resources/lyrics.txt"}));

  // A member's one field: its text, or the hex digits of its bytes.
  auto field = [&](const char* key, const char* name) -> std::string {
    std::optional<platform::PropertyList::Value> item = files->member(key);
    std::optional<platform::PropertyList::Value> value = item ? item->member(name) : std::nullopt;
    // An ASSERT cannot be used in a lambda that returns a value, so a missing or extra field gives
    // a text that matches no digest and no link, and the comparison below fails with it on show.
    if (!value || item->members().size() != 1) return std::string("not just ") + name;
    std::optional<std::string> text = value->text();
    return text ? *text : hex(value->data().value_or("not data"));
  };
  EXPECT_EQ(field("Info.plist", "hash2"), digest(app + "/Contents/Info.plist"));
  EXPECT_EQ(field("MacOS/Corvane", "hash2"), digest(app + "/Contents/MacOS/Corvane"));
  EXPECT_EQ(field("Resources/current.txt", "symlink"), "lyrics.txt");
  EXPECT_EQ(field("MacOS/lyrics.txt", "symlink"), "../Resources/lyrics.txt");
  // Nested code is recorded by the digest of its seal file, which in turn records the framework's
  // files. This chain is why resealing a framework breaks the outer seal.
  EXPECT_EQ(field("Frameworks/Kit.framework", "cdhash"), digest(app + kitFramework + "/_CodeSignature/CodeResources"));

  // The shallow framework carries its own seal in its own directory.
  const std::string nestedPath = app + kitFramework + "/_CodeSignature/CodeResources";
  platform::PropertyList nested = platform::PropertyList::parseXml(readFile(nestedPath), nestedPath);
  std::optional<platform::PropertyList::Value> nestedFiles = nested.root().member("files2");
  ASSERT_TRUE(nestedFiles);
  // In the shallow layout paths start at the framework itself, with no Contents in front. Its seal
  // file lies in the same tree and is not among the two entries.
  EXPECT_EQ(nestedFiles->members().size(), 2u);
  EXPECT_TRUE(nestedFiles->member("Kit"));
  EXPECT_TRUE(nestedFiles->member("Resources/Info.plist"));
}

TEST(CodesignSeal, SameTreeSameBytes) {
  TempDir one;
  TempDir two;
  const std::string first = sealedBundle(one);
  const std::string seal = "/Contents/_CodeSignature/CodeResources";
  const std::string bytes = readFile(first + seal);
  // --force is needed because the bundle is already sealed. Equal bytes afterwards mean that
  // nothing that varies from run to run, such as a time, gets into the seal.
  ToolRun again = runTool("codesign", {"--sign", "-", "--force", "--deep", first});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readFile(first + seal), bytes);

  // Elsewhere, under another name, made in another order: still the same seal.
  const std::string second = two / "Other.app";
  // The contents must stay the same as in makeBundle, byte for byte; a change there has to be
  // repeated here, or the comparison of the seals fails.
  writeFile(second + "/Contents/Frameworks/Kit.framework/Resources/Info.plist", "<plist/>\n");
  writeFile(second + "/Contents/Frameworks/Kit.framework/Kit", "kit code");
  makeSymlink("../Resources/lyrics.txt", second + "/Contents/MacOS/lyrics.txt");
  makeSymlink("lyrics.txt", second + "/Contents/Resources/current.txt");
  writeFile(second + "/Contents/Resources/.hidden", "");
  writeFile(second + "/Contents/Resources/lyrics.txt", "la la la\n");
  writeFile(second + "/Contents/MacOS/Corvane", std::string("\x7f" "ELF", 4) + "main");
  writeFile(second + "/Contents/Info.plist", "<plist><dict/></plist>\n");
  ToolRun other = runTool("codesign", {"--sign", "-", "--deep", second});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(readFile(second + seal), bytes);
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", "--strict", second}).status, 0);
}

// Seals written before (the fixtures: what this tool wrote for the tree below) still hold, and
// the same tree is sealed again in the same bytes. The names need escaping in XML and are not
// all ASCII.
TEST(CodesignSeal, SealsWrittenBeforeHoldAndAreWrittenAgainByteForByte) {
  TempDir dir;
  const std::string app = dir / "Fixed.app";
  const std::string kit = app + "/Contents/Frameworks/Kit.framework";
  writeFile(app + "/Contents/Info.plist", "<plist><dict/></plist>\n");
  writeFile(app + "/Contents/MacOS/Fixed", "fixed code");
  writeFile(app + "/Contents/Resources/字幕.txt", "字幕\n");
  writeFile(app + "/Contents/Resources/a&b<c>.txt", "escaped\n");
  writeFile(app + "/Contents/Resources/empty", "");
  makeSymlink("字幕.txt", app + "/Contents/Resources/current");
  writeFile(kit + "/Kit", "kit");
  // CORVANE_SOURCE_DIR comes from the build, so the fixtures are read from the source tree and do
  // not depend on the working directory.
  const std::string fixtures = std::string(CORVANE_SOURCE_DIR) + "/tests/tools/codesign_fixtures/";
  const std::string outer = readFile(fixtures + "Fixed.app.CodeResources");
  const std::string inner = readFile(fixtures + "Kit.framework.CodeResources");
  const std::string seal = "/_CodeSignature/CodeResources";

  // The stored seals are put in place by hand and nothing is signed yet, so this half tests
  // reading alone: verification has to accept the format as it was written before.
  writeFile(app + "/Contents" + seal, outer);
  writeFile(kit + seal, inner);
  ToolRun verified = runTool("codesign", {"--verify", "--deep", "--strict", app});
  EXPECT_EQ(verified.status, 0) << verified.err;

  // Both seals have to go: signing without --force refuses a bundle that has one, and with --deep
  // it refuses a sealed framework too.
  fs::remove_all(app + "/Contents/_CodeSignature");
  fs::remove_all(kit + "/_CodeSignature");
  ToolRun sealedAgain = runTool("codesign", {"--sign", "-", "--deep", app});
  ASSERT_EQ(sealedAgain.status, 0) << sealedAgain.err;
  // A change in the order, the escaping or the layout of what is written shows up here, even if
  // such seals would still verify.
  EXPECT_EQ(readFile(app + "/Contents" + seal), outer);
  EXPECT_EQ(readFile(kit + seal), inner);
}

// ---- Signing's refusals: each leaves the tree as it was ------------------------------------------

TEST(CodesignSign, RefusesWithoutTouchingTheTree) {
  // `message` takes the bundle's path because the expected errors contain full paths, which are
  // not known until `prepare` has built the bundle in its temp directory.
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the bundle
    std::vector<std::string> flags;
    std::function<std::string(const std::string& app)> message;
  };
  const std::vector<Case> cases{
      {"already_sealed", sealedBundle, {"--deep"},
       [](const std::string& a) { return a + ": is already signed"; }},
      {"nested_already_sealed_under_deep",
       [](const TempDir& d) {
         std::string app = makeBundle(d);
         // Only the framework is sealed. Deep signing without --force has to stop at it and must
         // not leave a seal in the outer bundle, which had none.
         seal::sign(app + kitFramework, {});
         return app;
       },
       {"--deep"}, [](const std::string& a) { return a + kitFramework + ": is already signed"; }},
      {"nested_unsealed_without_deep", [](const TempDir& d) { return makeBundle(d); }, {},
       [](const std::string& a) {
         // The message names the bundle being signed first and then the framework that lacks a
         // seal, so both paths appear.
         return a + ": " + notSigned + " In subcomponent: " + a + kitFramework;
       }},
      {"fifo_inside",
       [](const TempDir& d) {
         std::string app = makeBundle(d);
         // The FIFO can stay for the snapshots too: treeSnapshot describes it as "special" from
         // its mode and does not open it.
         shell("mkfifo '" + app + "/Contents/Resources/pipe'");
         return app;
       },
       {"--deep"},
       [](const std::string& a) {
         return a + ": unsupported file type: " + a + "/Contents/Resources/pipe";
       }},
      {"fifo_beside_the_seal_file",
       [](const TempDir& d) {
         std::string app = makeBundle(d);
         // The seal's directory exists but has no seal file in it, so the bundle is not yet
         // signed. Signing is refused for the FIFO alone.
         shell("mkdir '" + app + "/Contents/_CodeSignature' && mkfifo '" + app +
               "/Contents/_CodeSignature/pipe'");
         return app;
       },
       {"--deep"},
       [](const std::string& a) {
         return a + ": unsupported file type: " + a + "/Contents/_CodeSignature/pipe";
       }},
      {"seal_directory_is_a_link",
       [](const TempDir& d) {
         std::string app = makeBundle(d);
         makeDirs(d / "elsewhere");
         // The link leads to a real, writable directory, so a signer that followed it would
         // succeed and put the seal there. The snapshots take in that directory as well and would
         // show it.
         makeSymlink(d / "elsewhere", app + "/Contents/_CodeSignature");
         return app;
       },
       {"--deep"},
       [](const std::string& a) {
         return a + ": unsupported file type: " + a + "/Contents/_CodeSignature";
       }},
      {"not_a_directory",
       [](const TempDir& d) {
         // The name ends in .app, but a plain file has no layout to seal. Verifying such a file
         // gives a different answer, that it is not signed.
         writeFile(d / "file.app", "x");
         return d / "file.app";
       },
       {}, [](const std::string& a) { return a + ": bundle format unrecognized"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string app = c.prepare(dir);
    // Taken after the preparation and over the whole temp directory, so files left beside the
    // bundle count as well. Modification times are included, which catches a file rewritten with
    // the same bytes.
    const std::string before = treeSnapshot(dir.path());
    std::vector<std::string> args{"--sign", "-"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(app);
    ToolRun run = runTool("codesign", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message(app) + "\n");
    EXPECT_EQ(treeSnapshot(dir.path()), before);
  }
}

TEST(CodesignSign, ForceReplacesASeal) {
  TempDir dir;
  const std::string app = sealedBundle(dir);
  // Breaks the existing seal, so the later verification can pass only if the file was hashed anew.
  writeFile(app + "/Contents/Resources/lyrics.txt", "new words\n");
  // Without --deep the framework keeps its seal. That is still valid because nothing in the
  // framework was changed, so the deep check below holds.
  ToolRun run = runTool("codesign", {"--sign", "-", "--force", app});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", "--strict", app}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((app + "/Contents/_CodeSignature/CodeResources").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, set-user-ID and the like included.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// What the bundle keeps beside its seal file, a link under the name of the seal's temp file
// included, is sealed as it is and never written through.
TEST(CodesignSign, WritesTheSealThroughNoLink) {
  TempDir dir;
  const std::string app = sealedBundle(dir);
  writeFile(dir / "victim", "keep");
  // An unusual mode on purpose: a chmod that went through the link would turn it into the seal's
  // 0644 and show below.
  chmod((dir / "victim").c_str(), 0600);
  const std::string stale = app + "/Contents/_CodeSignature/CodeResources.new";
  // From _CodeSignature the three steps up are Contents, the bundle and the temp directory, so the
  // link leads to the victim file.
  makeSymlink("../../../victim", stale);
  ToolRun run = runTool("codesign", {"--sign", "-", "--force", "--deep", app});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "victim"), "keep");
  struct stat st {};
  ASSERT_EQ(stat((dir / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The link must still be there with its old text: signing may neither replace it nor remove it
  // as a leftover of its own.
  EXPECT_EQ(fs::read_symlink(stale), "../../../victim");
  // Checked without --strict, because the link is now sealed and leads out of the bundle, which a
  // strict check refuses.
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", app}).status, 0);
  fs::remove(stale);
  // Removing the link breaks the seal, which proves that it was sealed as a resource and not
  // silently skipped.
  EXPECT_EQ(runTool("codesign", {"--verify", "--deep", app}).err, app + ": " + invalidResource + "\n");
}

TEST(Codesign, BadArguments) {
  TempDir dir;
  const std::string app = makeBundle(dir);
  // No mode, no bundle, two bundles, both modes at once, an identity other than "-", and flags
  // that belong to the other mode or to none. In the third row the bundle's path is taken as the
  // identity, which leaves no bundle.
  const std::vector<std::vector<std::string>> rows{
      {},
      {app},
      {"--sign", app},
      {"--sign", "Developer ID", app},
      {"--sign", "-"},
      {"--sign", "-", "--verify", app},
      {"--verify"},
      {"--verify", app, app},
      {"--verify", "--force", app},
      {"--sign", "-", "--strict", app},
      {"--verify", "--bogus", app},
  };
  for (const std::vector<std::string>& args : rows) {
    ToolRun run = runTool("codesign", args);
    // Status 2 is kept for wrong usage, apart from the 1 of a failed check or a refused signing.
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
    // rfind with position 0 looks at the very beginning only, so this tests that the text starts
    // with the usage line.
    EXPECT_EQ(run.err.rfind("usage: codesign", 0), 0u) << run.err;
  }
  // Several rows ask for signing and name the bundle, so this shows that the arguments are
  // rejected before anything is written.
  EXPECT_FALSE(fs::exists(app + "/Contents/_CodeSignature"));
}

}  // namespace
}  // namespace corvane::test
