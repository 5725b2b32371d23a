#include "platform/https_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/system_error.h"

namespace corvane::platform {

BodyFile::BodyFile(const std::string& directory) {
  std::string pattern = directory + "/.corvane-download-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    int error = errno;
    throw SystemError("创建临时文件", pattern, error);
  }
  path_ = name.data();
  present_ = true;
  created_ = true;
}

namespace {

// Opens the caller's body file for appending, without following a link and without waiting;
// `flags` adds O_CREAT | O_EXCL for a new one. -1 with errno set on failure, EINVAL for anything
// but a regular file.
int openForAppending(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = S_ISREG(status.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

BodyFile::BodyFile(const std::string& path, Kept) : path_(path), kept_(true) {
  fd_ = openForAppending(path, 0);
  if (fd_ < 0) {
    int error = errno;
    if (error != ENOENT) throw SystemError("写入", path, error);
  }
  created_ = fd_ >= 0;
}

int BodyFile::append(const char* data, std::size_t size) noexcept {
  if (fd_ < 0 && kept_ && !created_) {
    fd_ = openForAppending(path_, O_CREAT | O_EXCL);
    if (fd_ < 0) return errno;
    created_ = true;
  }
  for (std::size_t done = 0; done < size;) {
    ssize_t count = ::write(fd_, data + done, size - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

void BodyFile::createIfMissing() {
  if (!kept_ || fd_ >= 0 || created_) return;
  fd_ = openForAppending(path_, O_CREAT | O_EXCL);
  if (fd_ < 0) {
    int error = errno;
    throw SystemError("写入", path_, error);
  }
  created_ = true;
}

int64_t BodyFile::size() const {
  if (fd_ < 0) return 0;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    int error = errno;
    throw SystemError("读取", path_, error);
  }
  return status.st_size;
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
  discard();
}

void BodyFile::close() {
  if (fd_ < 0) return;
  int result = ::close(fd_);
  int error = errno;
  fd_ = -1;
  // After EINTR Linux has closed the descriptor all the same; nothing was lost.
  if (result != 0 && error != EINTR) throw SystemError("写入", path_, error);
}

void BodyFile::discard() noexcept {
  if (present_) ::unlink(path_.c_str());
  present_ = false;
}

void BodyFile::keep() noexcept { present_ = false; }

std::string transferErrorText(long code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "网址使用了不允许的协议（只允许 HTTPS）";
    case CURLE_URL_MALFORMAT: return "网址格式不正确";
    case CURLE_COULDNT_RESOLVE_PROXY: return "找不到代理服务器";
    case CURLE_COULDNT_RESOLVE_HOST: return "找不到服务器";
    case CURLE_COULDNT_CONNECT: return "无法连接到服务器";
    case CURLE_WEIRD_SERVER_REPLY: return "服务器的回应无法识别";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "与服务器的 HTTP/2 通信出错";
    case CURLE_PARTIAL_FILE: return "服务器发送的数据不完整";
    case CURLE_WRITE_ERROR: return "无法保存收到的数据";
    case CURLE_OUT_OF_MEMORY: return "内存不足";
    case CURLE_OPERATION_TIMEDOUT: return "连接超时";
    case CURLE_SSL_CONNECT_ERROR: return "无法与服务器建立安全连接";
    case CURLE_ABORTED_BY_CALLBACK: return "下载已取消";
    case CURLE_TOO_MANY_REDIRECTS: return "服务器重定向的次数过多";
    case CURLE_GOT_NOTHING: return "服务器没有返回任何数据";
    case CURLE_SEND_ERROR: return "向服务器发送数据时网络出错";
    case CURLE_RECV_ERROR: return "从服务器接收数据时网络出错";
    case CURLE_SSL_CERTPROBLEM: return "本机的证书有问题";
    case CURLE_SSL_CIPHER: return "无法与服务器商定加密方式";
    case CURLE_PEER_FAILED_VERIFICATION: return "服务器的证书验证失败";
    case CURLE_BAD_CONTENT_ENCODING: return "无法解码服务器发送的数据";
    case CURLE_SSL_CACERT_BADFILE: return "无法读取受信任的证书颁发机构文件";
    case CURLE_SSL_SHUTDOWN_FAILED: return "安全连接未能正常关闭";
    case CURLE_SSL_INVALIDCERTSTATUS: return "服务器的证书状态无效";
    case CURLE_PROXY: return "代理服务器出错";
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_BAD_FUNCTION_ARGUMENT: return "本机的网络库不支持所需的设置";
    default: break;
  }
  return "网络传输错误 " + std::to_string(code) + "（" +
         curl_easy_strerror(static_cast<CURLcode>(code)) + "）";
}

namespace {

[[noreturn]] void fail(const std::string& location, CURLcode code) {
  throw SystemError::library("下载", location, "libcurl", code, transferErrorText(code));
}

// libcurl's global set-up is not safe to race with other threads' first use, and it is never
// undone: OpenSSL keeps its own process-wide state for the life of the process anyway.
void initialiseOnce(const std::string& location) {
  static std::once_flag once;
  std::call_once(once, [&] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) fail(location, code);
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share with the call. An exception never crosses libcurl's C frames: it is
// kept here, the callback aborts the transfer, and the call throws it afterwards.
struct Transfer {
  Transfer(const HttpsRequest& request, BodyFile& body, CURL* handle)
      : request(request), body(body), handle(handle) {}

  const HttpsRequest& request;
  BodyFile& body;
  CURL* handle;
  int64_t written = 0;
  bool overSizeLimit = false;
  bool continued = false;
  bool rangeRefused = false;
  bool notTaken = false;
  std::string contentRange;  // of the response whose head is arriving
  int writeError = 0;
  std::exception_ptr failure;
};

bool isEndOfHeaders(const char* data, size_t size) {
  return (size == 2 && data[0] == '\r' && data[1] == '\n') || (size == 1 && data[0] == '\n');
}

// Whether `value` is exactly "bytes FIRST-LAST/COMPLETE" with these numbers.
bool isRange(std::string_view value, int64_t first, int64_t last, int64_t complete) {
  const std::string expected =
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(complete);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value == expected;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

size_t onHeader(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size);
  if (startsWithNoCase(line, "http/")) transfer->contentRange.clear();  // a new response begins
  if (startsWithNoCase(line, "content-range:")) transfer->contentRange = line.substr(14);
  if (!isEndOfHeaders(data, size)) return size;
  // A whole response head has arrived. Redirections are followed and their bodies dropped, and
  // interim 1xx answers carry none, so only a final response's announced length counts.
  long status = 0;
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    return size;
  bool final = status >= 200 && (status < 300 || status >= 400);
  if (!final) return size;
  const HttpsRequest& request = transfer->request;
  // A body that cannot be taken is not read: its status or its location decides already, and
  // it must not reach the file, which may hold the start of the body wanted.
  const char* reached = nullptr;
  if ((status != 200 && status != 206) ||
      curl_easy_getinfo(transfer->handle, CURLINFO_EFFECTIVE_URL, &reached) != CURLE_OK || !reached ||
      request.location != reached) {
    transfer->notTaken = true;
    return 0;
  }
  if (request.resumeFrom > 0 && status == 206) {
    if (!isRange(transfer->contentRange, request.resumeFrom, request.sizeLimit - 1, request.sizeLimit)) {
      transfer->rangeRefused = true;
      return 0;
    }
    transfer->continued = true;
  } else if (transfer->written > 0) {
    // The whole body comes: what the file held of an earlier transfer gives way to it.
    if (::ftruncate(transfer->body.descriptor(), 0) != 0) {
      transfer->writeError = errno;
      return 0;
    }
    transfer->written = 0;
  }
  if (length >= 0 && length > request.sizeLimit - transfer->written) {
    transfer->overSizeLimit = true;
    return 0;
  }
  return size;
}

size_t onBody(char* data, size_t, size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (static_cast<int64_t>(size) > transfer->request.sizeLimit - transfer->written) {
    transfer->overSizeLimit = true;
    return 0;
  }
  if (const int error = transfer->body.append(data, size); error != 0) {
    transfer->writeError = error;
    return 0;
  }
  transfer->written += static_cast<int64_t>(size);
  if (transfer->request.received) {
    try {
      transfer->request.received(transfer->written);
    } catch (...) {
      transfer->failure = std::current_exception();
      return 0;
    }
  }
  return size;
}

// Called at least once a second, also while nothing arrives and while the name is looked up: a
// stop request takes effect promptly.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->request.stop.stop_requested() ? 1 : 0;
}

// A value libcurl does not take would otherwise be ignored silently and the transfer run with
// weaker settings than asked.
template <typename Value>
void set(CURL* handle, CURLoption option, Value value, const std::string& location) {
  CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) fail(location, code);
}

}  // namespace

HttpsReply httpsGet(const HttpsRequest& request, BodyFile& body) {
  const std::string& location = request.location;
  initialiseOnce(location);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) fail(location, CURLE_FAILED_INIT);
  CURL* handle = easy.get();

  // An empty "Accept:" removes the field libcurl would add, so User-Agent (beside the Host the
  // protocol needs) is the only field sent.
  std::unique_ptr<curl_slist, ListDeleter> fields(curl_slist_append(nullptr, "Accept:"));
  if (!fields) fail(location, CURLE_OUT_OF_MEMORY);

  Transfer transfer(request, body, handle);
  transfer.written = request.resumeFrom;
  const std::string range = std::to_string(request.resumeFrom) + "-";
  long idle = static_cast<long>(request.idleTimeout.count());

  set(handle, CURLOPT_URL, location.c_str(), location);
  set(handle, CURLOPT_PROTOCOLS_STR, "https", location);
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https", location);
  set(handle, CURLOPT_FOLLOWLOCATION, 1L, location);
  set(handle, CURLOPT_MAXREDIRS, 16L, location);
  set(handle, CURLOPT_HTTPGET, 1L, location);
  set(handle, CURLOPT_USERAGENT, request.userAgent.c_str(), location);
  set(handle, CURLOPT_HTTPHEADER, fields.get(), location);
  if (request.resumeFrom > 0) set(handle, CURLOPT_RANGE, range.c_str(), location);
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L, location);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L, location);
  if (!request.trustedAuthorities.empty()) {
    set(handle, CURLOPT_CAINFO, request.trustedAuthorities.c_str(), location);
    // The build's default directory of authorities would otherwise be trusted as well.
    set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr), location);
  }
  set(handle, CURLOPT_NOSIGNAL, 1L, location);
  // A transfer stopped while the system's resolver still waits for the name server would
  // otherwise wait with it, for as long as the resolver's own time-outs take, before returning:
  // without this option libcurl's clean-up joins its lookup thread (7.88 does; its getaddrinfo
  // cannot be interrupted). With it, the lookup's thread is detached and ends by itself when
  // getaddrinfo returns (resolv.conf's timeout times its attempts), freeing what it holds: its
  // own copy of the name and its end of a socket pair, nothing of the caller's.
  set(handle, CURLOPT_QUICK_EXIT, 1L, location);
  set(handle, CURLOPT_CONNECTTIMEOUT, idle, location);
  set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L, location);
  set(handle, CURLOPT_LOW_SPEED_TIME, idle, location);
  set(handle, CURLOPT_HEADERFUNCTION, onHeader, location);
  set(handle, CURLOPT_HEADERDATA, &transfer, location);
  set(handle, CURLOPT_WRITEFUNCTION, onBody, location);
  set(handle, CURLOPT_WRITEDATA, &transfer, location);
  set(handle, CURLOPT_XFERINFOFUNCTION, onTick, location);
  set(handle, CURLOPT_XFERINFODATA, &transfer, location);
  set(handle, CURLOPT_NOPROGRESS, 0L, location);

  CURLcode code = curl_easy_perform(handle);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.writeError != 0) throw SystemError("写入", body.path(), transfer.writeError);

  HttpsReply reply;
  reply.overSizeLimit = transfer.overSizeLimit;
  reply.rangeRefused = transfer.rangeRefused;
  reply.continued = transfer.continued;
  if (code != CURLE_OK && !reply.overSizeLimit && !reply.rangeRefused && !transfer.notTaken) fail(location, code);

  const char* finalLocation = nullptr;
  CURLcode info = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  if (info == CURLE_OK) info = curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &finalLocation);
  if (info != CURLE_OK) fail(location, info);
  if (finalLocation) reply.finalLocation = finalLocation;
  return reply;
}

}  // namespace corvane::platform
