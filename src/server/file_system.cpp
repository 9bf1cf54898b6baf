/*
 * Tells what a path names, opens files, and turns failures into exceptions and message texts. The
 * path questions give trouble back as a PathKind, while OpenForReading and StatOpenFile throw with
 * the path in the message. An open descriptor has a single FileHandle as its owner, and moving the
 * handle passes on the duty to close it.
 */
#include "server/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include "server/errors.hpp"

namespace lopak {

PathKind ClassifyPath(const std::string& path) {
  // c_str() ends at the first NUL, so without this test only the part before it would be looked
  // up.
  if (path.find('\0') != std::string::npos) return PathKind::kMissing;
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return PathKind::kFolder;
    return path.empty() || path.back() == '/' ? PathKind::kMissing : PathKind::kFile;
  }
  // A link whose target is missing still names a file; opening it fails later.
  bool dangling = errno == ENOENT && !path.empty() && path.back() != '/' &&
                  ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  return dangling ? PathKind::kFile : PathKind::kMissing;
}

// kFile does not promise an open handle: a file that exists but cannot be opened is reported with
// `opened` untouched, so callers must test the handle.
PathKind OpenOrClassifyPath(const std::string& path, OpenedFile& opened) {
  if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) {
    return ClassifyPath(path);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Whatever cannot be opened (no permission, a dangling link) is classified without opening.
  if (fd < 0) return ClassifyPath(path);
  FileHandle handle(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) return ClassifyPath(path);
  // A folder can be opened read-only too; `handle` closes it on return.
  if (S_ISDIR(status.st_mode)) return PathKind::kFolder;
  opened.handle = std::move(handle);
  opened.status = status;
  return PathKind::kFile;
}

bool IsFolder(const std::string& path) { return ClassifyPath(path) == PathKind::kFolder; }

bool NamesFile(const std::string& path) { return ClassifyPath(path) == PathKind::kFile; }

std::string_view ExtensionOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "a.tar.gz" gives ".gz" and ".profile" gives itself, while a dot in a folder's name is not
  // seen.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void FileHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps a second Close, or the destructor, from closing a descriptor the
  // system has since reused.
  fd_ = -1;
}

FileHandle OpenForReading(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw FileNotFoundError("Could not find file '" + path + "'.");
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once because building a message may change errno.
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw FileNotFoundError("Could not find file '" + path + "'.");
    }
    if (error == EACCES || error == EPERM) {
      throw AccessDeniedError("Access to the path '" + path + "' is denied.");
    }
    throw IoError(std::string(std::strerror(error)) + ": '" + path + "'");
  }
  return FileHandle(fd);
}

struct stat StatOpenFile(int fd, const std::string& path) {
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    throw IoError(std::string(std::strerror(errno)) + ": '" + path + "'");
  }
  return status;
}

std::string DescribeFailure(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&failure)) {
    return system->code().message();
  }
  return failure.what();
}

std::string DescribeFailureInFull(const std::exception& failure) {
  // Through a reference, typeid gives the object's own class rather than std::exception.
  return boost::core::demangle(typeid(failure).name()) + ": " + DescribeFailure(failure);
}

}  // namespace lopak
