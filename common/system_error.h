// The one error type for every failed platform operation (file system, process launch,
// property lists, JSON, the transfer). It carries what was being done, on which path, and the
// cause: an errno value, or a library's own code with its cause in words. Its description is
// one complete Chinese sentence, e.g. 无法读取“/a/Contents/Info.plist”：文件或文件夹不存在。, which
// quotes the path as shownName gives it.
#pragma once

#include <exception>
#include <string>

namespace corvane {

class SystemError : public std::exception {
 public:
  // `operation` is a verb phrase such as "读取" or "创建文件夹"; `errnum` an errno value.
  SystemError(std::string operation, std::string path, int errnum);

  // A library failure: `library` names it ("libplist", "libcurl", "json"), `code` is its own
  // code, `cause` the Chinese clause that explains it (without final punctuation).
  static SystemError library(std::string operation, std::string path, std::string library,
                             long code, std::string cause);

  const std::string& operation() const noexcept { return operation_; }
  // The path as given, byte for byte (the description quotes it as shownName gives it).
  const std::string& path() const noexcept { return path_; }
  // The errno value, or 0 for a library failure.
  int errnum() const noexcept { return errnum_; }
  // The library's name, or empty for an errno failure.
  const std::string& libraryName() const noexcept { return library_; }
  long code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The same failure, told of the path that begins with `to` instead of `from` where the
  // failure's path begins with `from` (a place reached by another name than the operator's).
  SystemError renamed(const std::string& from, const std::string& to) const;

 private:
  SystemError() = default;
  void compose(const std::string& cause);

  std::string operation_;
  std::string path_;
  int errnum_ = 0;
  std::string library_;
  long code_ = 0;
  std::string cause_;
  std::string description_;
};

// Throws the SystemError of the system call that has just failed, with its errno, which is read
// before anything else can change it. For the common case `if (call(...) != 0) throwLastError(...)`.
[[noreturn]] void throwLastError(const char* operation, const std::string& path);

}  // namespace corvane
