#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace lopak {

enum class PathKind { kMissing, kFolder, kFile };

// What a path names, links followed, with one look at the file system: a folder, a file (a
// dangling link counts as one), or nothing (also for a path holding NUL). A path ending in "/"
// is a folder or nothing.
PathKind ClassifyPath(const std::string& path);

// Whether the path is an existing folder, links followed. A path holding NUL names nothing.
bool IsFolder(const std::string& path);

// Whether the path names a file: it exists and is not a folder (links followed; a dangling
// link counts as a file). A path ending in "/" or holding NUL never does. Never fails.
bool NamesFile(const std::string& path);

// The extension of a path's last segment, from its last "." on; empty when the segment holds
// no "." or ends with one.
std::string_view ExtensionOf(std::string_view path);

// An open file descriptor, closed with the object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

// Opens a file for reading, shared with other readers and without blocking on special files.
// Throws FileNotFoundError "Could not find file '{path}'.", AccessDeniedError "Access to the
// path '{path}' is denied." or IoError.
FileHandle OpenForReading(const std::string& path);

// A file opened while its path was classified, so that answering it needs no second look.
struct OpenedFile {
  FileHandle handle;
  struct stat status {};
};

// ClassifyPath that, for a file it can open for reading, keeps it open in `opened`.
PathKind OpenOrClassifyPath(const std::string& path, OpenedFile& opened);

// The open file's status; throws IoError.
struct stat StatOpenFile(int fd, const std::string& path);

// An exception's message as the console and the client see it (a system error's text without
// its category).
std::string DescribeFailure(const std::exception& failure);

// The exception's kind and message for the console: "lopak::FormatError: ...".
std::string DescribeFailureInFull(const std::exception& failure);

}  // namespace lopak
