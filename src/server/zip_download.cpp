#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "server/errors.hpp"
#include "server/file_system.hpp"
#include "server/lopak_to.hpp"
#include "zip/zip_writer.hpp"

namespace lopak {
namespace {

// File data passes through a block of this size; the buffered archive bytes go out after each
// block, and after an entry once this much has gathered (many small or empty files).
constexpr std::size_t kReadBlockSize = 128 * 1024;
constexpr std::size_t kFlushThreshold = 64 * 1024;

// The host, "_" and the decoded path without its outer "/", every "/" written as "_".
std::string DownloadNameOf(std::string_view host, std::string_view local_path) {
  while (!local_path.empty() && local_path.front() == '/') local_path.remove_prefix(1);
  while (!local_path.empty() && local_path.back() == '/') local_path.remove_suffix(1);
  std::string name(host);
  name += '_';
  name += local_path;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

[[noreturn]] void ThrowFolderFailure(int error, const std::string& path) {
  if (error == EACCES || error == EPERM) {
    throw AccessDeniedError("Access to the path '" + path + "' is denied.");
  }
  throw IoError(std::string(std::strerror(error)) + ": '" + path + "'");
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The files under a folder, breadth first: a folder's files in the order the file system lists
// them, its subfolders queued and read at their turn. Links are followed, except a link back to
// a folder on the way down, which would repeat the tree without end. Entries that are neither
// files nor folders (pipes, sockets, devices) are left out: reading them could wait for ever.
class FolderWalk {
 public:
  explicit FolderWalk(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    queue_.push_back({std::string(folder), nullptr});
  }

  // The next file's path, or none at the end. Throws when a folder cannot be read; a queued
  // folder that is gone, or no longer a folder, is skipped.
  std::optional<std::string> Next() {
    while (true) {
      if (!current_ && !OpenNextFolder()) return std::nullopt;
      errno = 0;
      dirent* entry = ::readdir(current_.get());
      if (entry == nullptr) {
        if (errno != 0) ThrowFolderFailure(errno, current_path_);
        current_.reset();
        continue;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = current_path_ + "/" + std::string(name);
      struct stat status;
      if (::fstatat(::dirfd(current_.get()), entry->d_name, &status, 0) != 0) {
        // A link that points nowhere still names a file; opening it reports the failure.
        return path;
      }
      if (S_ISDIR(status.st_mode)) {
        queue_.push_back({std::move(path), current_chain_});
      } else if (S_ISREG(status.st_mode)) {
        return path;
      }
    }
  }

 private:
  // One folder on the way down from the walk's start, as the file system identifies it.
  struct Ancestor {
    dev_t device;
    ino_t inode;
    std::shared_ptr<const Ancestor> parent;
  };
  struct Pending {
    std::string path;  // empty for "/"
    std::shared_ptr<const Ancestor> parent;
  };

  static bool IsOnTheWayDown(const std::shared_ptr<const Ancestor>& chain,
                             const struct stat& status) {
    for (const Ancestor* a = chain.get(); a != nullptr; a = a->parent.get()) {
      if (a->device == status.st_dev && a->inode == status.st_ino) return true;
    }
    return false;
  }

  bool OpenNextFolder() {
    while (!queue_.empty()) {
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      const std::string open_path = next.path.empty() ? "/" : next.path;
      int fd;
      do {
        fd = ::open(open_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        ThrowFolderFailure(errno, open_path);
      }
      FileHandle handle(fd);
      struct stat status;
      if (::fstat(fd, &status) != 0) ThrowFolderFailure(errno, open_path);
      if (IsOnTheWayDown(next.parent, status)) continue;
      DIR* directory = ::fdopendir(fd);
      if (directory == nullptr) ThrowFolderFailure(errno, open_path);
      handle.Release();
      current_.reset(directory);
      current_path_ = std::move(next.path);
      current_chain_ = std::make_shared<const Ancestor>(
          Ancestor{status.st_dev, status.st_ino, std::move(next.parent)});
      return true;
    }
    return false;
  }

  std::deque<Pending> queue_;
  std::unique_ptr<DIR, DirectoryCloser> current_;
  std::string current_path_;
  std::shared_ptr<const Ancestor> current_chain_;
};

// Gathers the archive's bytes until they are sent.
class BufferSink : public zip::ByteSink {
 public:
  void Write(std::string_view bytes) override { buffer_.append(bytes); }
  std::string& Buffer() { return buffer_; }

 private:
  std::string buffer_;
};

boost::asio::awaitable<void> FlushAsync(http::HttpResponse& response, std::string& buffer) {
  if (buffer.empty()) co_return;
  co_await response.WriteAsync(boost::asio::buffer(buffer));
  buffer.clear();
}

zip::DosDateTime DosDateTimeOfFile(const struct stat& status) {
  std::tm local{};  // year 1900 when the clock cannot convert it: the 1980 fallback
  std::time_t modified = status.st_mtime;
  localtime_r(&modified, &local);
  return zip::DosDateTimeOf(local);
}

}  // namespace

boost::asio::awaitable<void> LopakTo::DownloadFolderAsZipAsync(http::HttpContext& context,
                                                               const std::string& folder) {
  http::HttpRequest& request = context.Request();
  http::HttpResponse& response = context.Response();
  response.SetContentType("application/zip");
  response.SetHeader("Content-Disposition", "attachment; filename=" +
                                                DownloadNameOf(request.Host(),
                                                               request.LocalPath()) +
                                                ".zip");

  BufferSink sink;
  zip::ZipWriter writer(sink);
  std::vector<char> block(kReadBlockSize);
  std::exception_ptr failure;
  // Set while bytes go to the client: a failure then means it is gone and nothing more is sent.
  bool writing = false;
  try {
    FolderWalk walk(folder);
    while (std::optional<std::string> path = walk.Next()) {
      FileHandle file = OpenForReading(*path);
      struct stat status = StatOpenFile(file.Get(), *path);
      // Replaced by a pipe or device since the walk saw it.
      if (!S_ISREG(status.st_mode)) continue;
      zip::DosDateTime modified = DosDateTimeOfFile(status);
      writer.BeginEntry(zip::EntryNameOf(*path, Root()), modified.time, modified.date,
                        static_cast<std::uint32_t>(status.st_mode) << 16);
      while (true) {
        ssize_t got = ::read(file.Get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        // Finishing the archive closes the entry with the bytes sent so far.
        if (got < 0) throw IoError(std::string(std::strerror(errno)) + ": '" + *path + "'");
        if (got == 0) break;
        writer.WriteData(std::string_view(block.data(), static_cast<std::size_t>(got)));
        writing = true;
        co_await FlushAsync(response, sink.Buffer());
        writing = false;
      }
      writer.EndEntry();
      file.Close();
      if (sink.Buffer().size() >= kFlushThreshold) {
        writing = true;
        co_await FlushAsync(response, sink.Buffer());
        writing = false;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && writing) {
    response.Abort();
    std::rethrow_exception(failure);
  }

  std::exception_ptr finish_failure;
  try {
    writer.Finish();
    co_await FlushAsync(response, sink.Buffer());
  } catch (...) {
    finish_failure = std::current_exception();
  }
  if (failure || finish_failure) {
    // The archive above is complete in itself but lacks files; ending without the last chunk
    // keeps the client from taking it for the whole folder.
    response.Abort();
    std::rethrow_exception(failure ? failure : finish_failure);
  }
  co_await response.CloseAsync();
}

}  // namespace lopak
