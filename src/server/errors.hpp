#pragma once

#include <stdexcept>
#include <string>

namespace lopak {

// Failures of a request whose what() is the exact text the client and the console see. The
// console names the kind by the type's name, so each cause has a type of its own.

// A text that should hold a number does not.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A number beyond the range of its type.
class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A part that should be there is missing.
class IndexOutOfRangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument outside the values an operation takes.
class ArgumentOutOfRangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A file that is gone.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file or folder the process may not use.
class AccessDeniedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure of the file system, with the system's message.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A setting that cannot be applied.
class SettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace lopak
