// Ad-hoc sealing of a bundle and verification of that seal.
//
// A bundle's content root is its `Contents` directory when it has one (a real directory, not a
// link), else the bundle directory itself (a shallow bundle, as frameworks and plug-ins often
// are). The seal is the file `<content root>/_CodeSignature/CodeResources`, an XML property list:
//
//   <dict>
//     <key>files2</key>
//     <dict>
//       <key>Info.plist</key>       <dict><key>hash2</key><data>SHA-256, 32 raw bytes</data></dict>
//       <key>MacOS/Corvane</key>    <dict><key>hash2</key><data>...</data></dict>
//       <key>Resources/current</key><dict><key>symlink</key><string>exact link text</string></dict>
//       <key>Frameworks/Kit.framework</key>
//                                   <dict><key>cdhash</key><data>SHA-256 of the nested
//                                         bundle's own CodeResources, 32 raw bytes</data></dict>
//     </dict>
//   </dict>
//
// Keys are paths relative to the content root with '/' between components, in byte order.
// Every regular file and symbolic link below the content root is sealed, the main executable
// and Info.plist included, and so is whatever else lies in `_CodeSignature`: only the seal file
// itself is left out. A directory whose
// name ends in .app, .framework, .appex, .bundle or .xpc is nested code: it is not descended,
// it must carry its own seal, and the outer seal holds one `cdhash` entry for it. Directories
// are not sealed themselves, only what they hold: an empty directory added or removed leaves
// the seal intact, while a sealed file replaced by a directory breaks it. Other kinds of object
// (FIFOs, sockets, devices) cannot be sealed. The same tree always gives the same bytes.
//
// The tree is read as the hostile thing it may be: no link in it is followed (a link is sealed
// as its text), and only what lstat shows to be a regular file or a directory is ever opened,
// without blocking and without following a link, and then only when it is still that object.
// A seal is read only when it is a regular file of at most 64 MiB.
//
// Files are hashed on a few threads, each call with its own (`threads` in the options); the
// walks, the checks and the outcome are the calling thread's, and the outcome is the one a walk
// hashing each file as it reaches it would give, whatever the number of threads. Nothing is
// kept between calls: each hashing thread's 128 KiB read buffer and hash state, and where it
// hashes side by side the lanes' sixteen 32 KiB chunks, live only as long as the call.
#pragma once

#include <exception>
#include <map>
#include <string>

namespace corvane::seal {

// A bundle that cannot be sealed, or whose seal does not hold. what() is one line,
// "<bundle>: <reason>"; reason() is the part after the colon.
class SealError : public std::exception {
 public:
  SealError(std::string bundle, std::string reason);
  const std::string& bundle() const noexcept { return bundle_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return line_.c_str(); }

 private:
  std::string bundle_;
  std::string reason_;
  std::string line_;
};

// How files are hashed: side by side (Sha256Batch) where this processor makes that faster
// (Sha256Lanes::worthwhile), always (on the portable kernel where it has no vector one), or
// never. What is written or found
// does not depend on it.
enum class Batching { whereFaster, always, never };

struct SignOptions {
  // Replace an existing seal; without it a sealed bundle is refused.
  bool force = false;
  // Seal every nested bundle first, innermost first; without it each must already be sealed.
  bool deep = false;
  // Threads hashing the files; 0 for one per processor this process may run on, 1 to hash on
  // the calling thread alone.
  unsigned threads = 0;
  Batching batching = Batching::whereFaster;
};

// Writes the seal of `bundle`. Before anything is written it checks every bundle it is about to
// seal, so a refusal leaves the tree as it was. Throws SealError "is already signed" (a sealed
// bundle without `force`), "code object is not signed at all In subcomponent: <path>" (unsealed
// nested code without `deep`), "unsupported file type: <path>" (a FIFO, socket or device, or a
// _CodeSignature that is not a directory) or "bundle format unrecognized" (not a directory);
// SystemError when the tree cannot be read or the seal cannot be written.
void sign(const std::string& bundle, const SignOptions& options);

struct VerifyOptions {
  // Verify every nested seal in full; without it only the digest recorded for it is compared.
  bool deep = false;
  // Refuse a bundle without a real Contents directory (a link in its place, or none at all;
  // a nested bundle may have none, but not a link), anything beside Contents in the bundle
  // root, and symbolic links whose text is absolute or that resolve, link by link, to a place
  // outside the bundle.
  bool strict = false;
  // As SignOptions::threads and batching; the verdict and its reason depend on neither.
  unsigned threads = 0;
  Batching batching = Batching::whereFaster;
};

// Returns when the seal of `bundle` holds. Throws SealError with the reason
//   "code object is not signed at all"            no seal (or not a directory), or a seal
//                                                  whose directory is a link;
//   "unsealed contents present in the bundle root" strict, and more than a real Contents
//                                                  directory in the root;
//   "invalid destination for symbolic link in bundle" strict, and a link leaves the bundle;
//   "a sealed resource is missing or invalid"      a file added (beside the seal file too),
//                                                  changed, missing, of another kind, or a seal
//                                                  that cannot be read as one;
//   "nested code is modified or invalid"           a nested seal missing or not the recorded
//                                                  one, or (deep) not holding itself;
// checked in that order, the first failing path (in byte order) deciding. A bundle that does
// not exist gives SealError with the system's wording of the cause. Throws SystemError when a
// file cannot be read.
void verify(const std::string& bundle, const VerifyOptions& options);

enum class Kind { file, link, nested, other };

// value: a file's SHA-256 (raw bytes), a link's text, or the SHA-256 of a nested bundle's seal
// (empty when it has none, or when the table was built without digests). `other` (a FIFO,
// socket or device) occurs only in a scanned tree, never in a seal.
struct Entry {
  Kind kind;
  std::string value;
};

// Path relative to the content root -> entry. std::map orders std::string keys bytewise.
using Table = std::map<std::string, Entry>;

// The table the seal file's `bytes` record, as verify() reads them: every member of files2 is a
// file (hash2, 32 bytes), a link (symlink, text without NUL) or nested code (cdhash, 32 bytes).
// Anything not shaped as sign() writes it throws SealError(bundle, "a sealed resource is
// missing or invalid").
Table parseSeal(const std::string& bytes, const std::string& bundle);

}  // namespace corvane::seal
