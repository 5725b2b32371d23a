// One HTTPS GET whose body goes to a file: the URL loading service of this system, on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace corvane::platform {

// The file a transfer's body goes to. Either a new, empty file created in a directory under a
// hidden name that no other file has (mkostemp with O_CLOEXEC, mode 0600), removed when the object
// is destroyed unless it was kept; or a file at a path the caller chose, which may already hold
// the start of the body and is never removed. Writes append. Not for concurrent use: callers that
// share one serialise access.
class BodyFile {
 public:
  // The hidden temp file. Throws SystemError("创建临时文件", directory + "/" + the name pattern,
  // errno).
  explicit BodyFile(const std::string& directory);
  // The caller's file at `path`, opened for appending without following a link and without
  // waiting when it exists; it must be a regular file. When missing, it is created (mode 0600,
  // exclusively) by the first append or by createIfMissing, so that a transfer that receives
  // nothing leaves nothing. Throws SystemError("写入", path, errno), or with EINVAL when it is
  // anything but a regular file.
  struct Kept {};
  BodyFile(const std::string& path, Kept);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  const std::string& path() const noexcept { return path_; }
  // -1 while the caller's file has not been created yet, or once closed.
  int descriptor() const noexcept { return fd_; }
  // The bytes the file holds now (0 while not created). Throws SystemError("读取", path, errno).
  int64_t size() const;
  // Appends all `size` bytes, creating the caller's file first when it is missing; returns 0, or
  // the errno of the failed open or write.
  int append(const char* data, std::size_t size) noexcept;
  // The caller's file, created empty when nothing has created it yet: an empty body is a body.
  // Throws SystemError("写入", path, errno).
  void createIfMissing();

  // Closes the descriptor. Throws SystemError("写入", path, errno) when the system reports a
  // late write failure on closing.
  void close();
  // Removes the file now; writes through a still open descriptor then go nowhere.
  void discard() noexcept;
  // The file has been moved away: nothing is removed at destruction.
  void keep() noexcept;

 private:
  std::string path_;
  int fd_ = -1;
  bool present_ = false;  // the hidden temp file is there to be removed
  bool kept_ = false;     // the caller's file, never removed
  bool created_ = false;  // the file exists (or existed) at path_
};

struct HttpsRequest {
  std::string location;             // absolute https location, used as it stands
  std::string userAgent;            // the only header field the request sets, beside Range
  std::string trustedAuthorities;   // PEM file of the only authorities trusted; empty: the system's
  std::chrono::seconds idleTimeout{600};  // connecting, or no byte arriving, for this long fails
  int64_t sizeLimit = INT64_MAX;    // a body announced or received beyond this is not taken
  // The body file already holds the first `resumeFrom` bytes of the body (0: none; less than
  // sizeLimit, which is then the whole body's size): the request asks for the rest
  // ("Range: bytes=resumeFrom-"). A 206 is taken only when its Content-Range is exactly
  // "bytes resumeFrom-(sizeLimit - 1)/sizeLimit", and its bytes are appended; any other 206 is
  // stopped before a byte of it is written. A 200 is the whole body: what the file held is
  // dropped first, and the counts passed to `received` start again from 0.
  int64_t resumeFrom = 0;
  // Called after each piece of the body is written, with the bytes the body file holds so far.
  std::function<void(int64_t received)> received;
  // Looked at during the transfer, also while nothing arrives and while the server's name is
  // being looked up: within about a second of a stop request the transfer ends as cancelled.
  // The default token is never stopped.
  std::stop_token stop;
};

struct HttpsReply {
  long status = 0;             // status of the final response; 0 when there was none
  std::string finalLocation;   // location of the final response, after redirections
  bool overSizeLimit = false;  // the transfer was stopped because the body exceeded sizeLimit
  // A resumed request: the 206 continued the body file exactly and was appended to it.
  bool continued = false;
  // A resumed request: the 206 did not continue the body file exactly; nothing was written.
  bool rangeRefused = false;
};

// GETs request.location, following redirections (https only), verifying the server's
// certificate and host name, and writes the final response's body to `body` (the rest of it when
// request.resumeFrom says the file holds its start). Sends no cookie,
// keeps no cache and writes nothing but the body. A final response with a status but 200
// or 206, or at a location but request.location, is not read: the transfer stops at its head,
// and the reply gives its status and location. That stop, one for exceeding the size limit and
// one for a range that does not continue the file are reported in the reply, not thrown. Throws SystemError::library("下载", location, "libcurl",
// CURLcode, cause) for every transport failure (no connection, TLS, time-out, cancellation,
// a refused redirection) and SystemError("写入", body path, errno) when the body cannot be
// written. Blocks the calling thread for the whole transfer, and returns within about a second
// of a stop request; any thread may call it, and several transfers may run at once on different
// threads. Nothing it starts touches `request` or `body` once it has returned; the one thread
// that may outlive it is libcurl's name lookup, when the transfer stopped during it, until the
// system's resolver gives up.
HttpsReply httpsGet(const HttpsRequest& request, BodyFile& body);

// The Chinese clause (no final punctuation) that explains a libcurl result code.
std::string transferErrorText(long code);

}  // namespace corvane::platform
