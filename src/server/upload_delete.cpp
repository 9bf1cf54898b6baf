#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "server/errors.hpp"
#include "server/file_system.hpp"
#include "server/lopak_to.hpp"
#include "server/settings.hpp"

namespace lopak {
namespace {

// Large blocks keep the number of system calls small; one block is all an upload holds.
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::string_view kTemporaryPrefix = ".lopak-upload-";
constexpr int kNameAttempts = 100;

[[noreturn]] void ThrowFileSystemError(int error, std::string_view action,
                                       const std::string& path) {
  if (error == EACCES || error == EPERM) {
    throw AccessDeniedError("Access to the path '" + path + "' is denied.");
  }
  throw IoError("Could not " + std::string(action) + " '" + path + "': " + std::strerror(error));
}

// The path without its last segment and the "/" before it; "/" at the top.
std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// mkdir -p: creates the folder and every missing parent; 0 or the errno of the first failure.
int CreateFolders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    std::string parent = ParentOf(folder);
    if (!parent.empty() && parent.size() < folder.size()) {
      if (int parent_error = CreateFolders(parent); parent_error != 0) return parent_error;
      if (::mkdir(folder.c_str(), 0777) == 0) return 0;
      error = errno;
    }
  }
  // Another request may have created it meanwhile; a file in its place is a path crossing a file.
  if (error == EEXIST) return IsFolder(folder) ? 0 : ENOTDIR;
  return error;
}

std::string TemporaryName(const std::string& folder) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string name(kTemporaryPrefix);
  for (int i = 0; i < 6; ++i) name += kLetters[pick(engine)];
  return JoinPath(folder, name);
}

// An unnamed file can only be given a name through /proc without extra privileges.
bool CanNameUnnamedFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// The body on its way to the target: a file in the target's folder that neither a listing nor a
// ZIP download sees (unnamed where the file system allows it, else under a hidden name), put in
// place over the target only when it is complete. Whatever is not committed is removed.
class PendingFile {
 public:
  PendingFile(const std::string& folder, const std::string& target) : folder_(folder) {
    if (CanNameUnnamedFiles()) {
      fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      // Older kernels and some file systems know no unnamed files: fall back to a hidden name.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        ThrowFileSystemError(errno, "create file", target);
      }
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = TemporaryName(folder);
      fd_ = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        name_ = std::move(name);
        return;
      }
      if (errno != EEXIST) ThrowFileSystemError(errno, "create file", target);
    }
    ThrowFileSystemError(EEXIST, "create file", target);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  int Get() const { return fd_; }

  // Gives the complete file the target's name in one step, so that readers see either the
  // former file or the new one.
  void CommitTo(const std::string& target) {
    if (name_.empty()) LinkUnnamed(target);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) ThrowFileSystemError(errno, "write file", target);
    if (::rename(name_.c_str(), target.c_str()) != 0) {
      ThrowFileSystemError(errno, "create file", target);
    }
    name_.clear();
  }

 private:
  // linkat cannot replace an existing name, so the file first gets a hidden one of its own.
  void LinkUnnamed(const std::string& target) {
    std::string descriptor = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = TemporaryName(folder_);
      if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        name_ = std::move(name);
        return;
      }
      if (errno != EEXIST) ThrowFileSystemError(errno, "create file", target);
    }
    ThrowFileSystemError(EEXIST, "create file", target);
  }

  std::string folder_;
  std::string name_;
  int fd_ = -1;
};

void WriteBlock(int fd, const char* data, std::size_t size, const std::string& target) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowFileSystemError(errno, "write file", target);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// What an upload replaces: the file the target names (through a link, the file it points to),
// and its mode and owner, which the new content keeps.
struct UploadPlace {
  std::string path;
  std::string folder;
  std::optional<struct stat> former;
};

UploadPlace FindUploadPlace(const std::string& target, const std::string& directory) {
  UploadPlace place{target, directory, std::nullopt};
  struct stat status;
  if (::stat(target.c_str(), &status) != 0) {
    if (errno == ENOENT) return place;
    ThrowFileSystemError(errno, "create file", target);
  }
  if (S_ISDIR(status.st_mode)) ThrowFileSystemError(EISDIR, "create file", target);
  place.former = status;
  struct stat link_status;
  if (::lstat(target.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    // Writing to a link writes the file it points to; replacing the link itself would cut it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(target.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) ThrowFileSystemError(errno, "create file", target);
    place.path = resolved.get();
    place.folder = ParentOf(place.path);
  }
  // The replacement goes through the folder, so the file's own write permission is asked here.
  if (::faccessat(AT_FDCWD, place.path.c_str(), W_OK, AT_EACCESS) != 0) {
    ThrowFileSystemError(errno, "create file", target);
  }
  return place;
}

void KeepFormerOwnerAndMode(int fd, const struct stat& former, const std::string& target) {
  struct stat status;
  if (::fstat(fd, &status) != 0) ThrowFileSystemError(errno, "create file", target);
  if (status.st_uid != former.st_uid || status.st_gid != former.st_gid) {
    // Only a privileged process may give a file away; anyone else keeps the file as its own.
    (void)::fchown(fd, former.st_uid, former.st_gid);
  }
  if (::fchmod(fd, former.st_mode & 07777) != 0) {
    ThrowFileSystemError(errno, "create file", target);
  }
}

}  // namespace

boost::asio::awaitable<void> LopakTo::UploadAsync(http::HttpContext& context,
                                                  const std::string& target,
                                                  const std::string& directory) {
  http::HttpRequest& request = context.Request();
  http::HttpResponse& response = context.Response();
  const std::string& url_path = request.LocalPath();
  if (IsReadOnly()) {
    co_await ResponseText(response, "Read-only: " + url_path, 500, true);
    co_return;
  }
  std::string_view name = target;
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty() || name.find_first_of(std::string_view("\0/", 2)) != std::string_view::npos ||
      directory.find('\0') != std::string::npos) {
    co_await ResponseText(response, "Path error: " + url_path, 500, true);
    co_return;
  }

  if (!IsFolder(directory)) {
    if (int error = CreateFolders(directory); error != 0) {
      ThrowFileSystemError(error, "create folder", directory);
    }
  }
  UploadPlace place = FindUploadPlace(target, directory);
  PendingFile file(place.folder, target);
  if (place.former) KeepFormerOwnerAndMode(file.Get(), *place.former, target);

  auto block = std::make_unique_for_overwrite<char[]>(kBlockSize);
  for (bool ended = false; !ended;) {
    std::size_t filled = 0;
    while (filled < kBlockSize) {
      std::size_t got = co_await request.ReadBodyAsync(
          boost::asio::buffer(block.get() + filled, kBlockSize - filled));
      if (got == 0) {
        ended = true;
        break;
      }
      filled += got;
    }
    WriteBlock(file.Get(), block.get(), filled, target);
  }
  block.reset();
  file.CommitTo(place.path);

  co_await ResponseText(response, "Upload success: " + url_path, 200, true);
}

boost::asio::awaitable<void> LopakTo::DeleteAsync(http::HttpContext& context,
                                                  const std::string& file) {
  http::HttpResponse& response = context.Response();
  const std::string& url_path = context.Request().LocalPath();
  if (IsReadOnly()) {
    co_await ResponseText(response, "Read-only: " + url_path, 500, true);
    co_return;
  }
  // A file that is already gone counts as deleted.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    int error = errno;
    if (error == EACCES || error == EPERM) {
      throw AccessDeniedError("Access to the path '" + file + "' is denied.");
    }
    throw IoError(std::string(std::strerror(error)) + ": '" + file + "'");
  }
  co_await ResponseText(response, "Delete success: " + url_path, 200, true);
}

}  // namespace lopak
