#include "common/system_error.h"

#include <cerrno>
#include <cstring>

#include "common/utf8.h"

namespace corvane {
namespace {

// The Chinese clause for an errno value (no final punctuation); the system's own text for
// values without one.
std::string errnoText(int errnum) {
  switch (errnum) {
    case ENOENT: return "文件或文件夹不存在";
    case EACCES: return "没有访问权限";
    case EPERM: return "操作不被允许";
    case EEXIST: return "同名的文件或文件夹已存在";
    case ENOTDIR: return "路径中的某一项不是文件夹";
    case EISDIR: return "这是一个文件夹";
    case ENOSPC: return "磁盘空间不足";
    case EROFS: return "磁盘是只读的";
    case EIO: return "磁盘读写出错";
    case EXDEV: return "两个位置不在同一个磁盘上";
    case ENAMETOOLONG: return "文件名太长";
    case ELOOP: return "符号链接层数过多";
    case ENOTEMPTY: return "文件夹不是空的";
    case EBUSY: return "文件或设备正被占用";
    case EMFILE: return "打开的文件太多";
    case ENFILE: return "系统打开的文件太多";
    case EINVAL: return "参数无效";
    case ENOEXEC: return "文件不是可执行的程序";
    case ENOMEM: return "内存不足";
    case EDQUOT: return "磁盘配额已用完";
    case ETXTBSY: return "程序文件正被占用";
    case EAGAIN: return "资源暂时不可用";
    case ENOSYS: return "系统不支持此操作";
    // On Linux ENOTSUP has this same value, so it is covered here; a label of its own would be a
    // duplicate case.
    case EOPNOTSUPP: return "文件系统不支持此操作";
    default: break;
  }
  // Copied at once, since a later strerror call may overwrite the buffer it returns.
  std::string text = std::strerror(errnum);
  return "系统错误 " + std::to_string(errnum) + "（" + text + "）";
}

}  // namespace

SystemError::SystemError(std::string operation, std::string path, int errnum)
    : operation_(std::move(operation)), path_(std::move(path)), errnum_(errnum), code_(errnum) {
  compose(errnoText(errnum));
}

SystemError SystemError::library(std::string operation, std::string path, std::string library,
                                 long code, std::string cause) {
  // errnum_ keeps its default 0, which marks the failure as a library's.
  SystemError error;
  error.operation_ = std::move(operation);
  error.path_ = std::move(path);
  error.library_ = std::move(library);
  error.code_ = code;
  error.compose(cause);
  return error;
}

SystemError SystemError::renamed(const std::string& from, const std::string& to) const {
  SystemError error = *this;
  if (path_.starts_with(from)) {
    error.path_ = to + path_.substr(from.size());
    error.compose(cause_);
  }
  return error;
}

void SystemError::compose(const std::string& cause) {
  cause_ = cause;
  description_ = "无法" + operation_;
  if (!path_.empty()) description_ += "“" + shownName(path_) + "”";
  description_ += "：" + cause + "。";
}

void throwLastError(const char* operation, const std::string& path) {
  // Building the strings for the constructor may allocate and so change errno.
  const int errnum = errno;
  throw SystemError(operation, path, errnum);
}

}  // namespace corvane
