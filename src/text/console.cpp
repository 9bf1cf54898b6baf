#include "text/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "text/text_encoding.hpp"

namespace lopak::console {
namespace {

constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

void WriteWhole(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken standard output only loses console text
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool IsTerminal() {
  static const bool is_terminal = ::isatty(STDOUT_FILENO) == 1;
  return is_terminal;
}

// Lines are written by one thread of their own so that a stalled standard output (a full pipe,
// a paused terminal) never holds a thread that serves requests.
class Writer {
 public:
  static Writer& Instance() {
    static Writer* writer = new Writer();  // lives until the process ends; never joined
    return *writer;
  }

  void Enqueue(std::string line) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (queued_bytes_ + line.size() > kMaxQueuedBytes) return;
      queued_bytes_ += line.size();
      lines_.push_back(std::move(line));
      wake = sleeping_;
      sleeping_ = false;
    }
    // Waking a thread costs more than a line; under load the writer is awake and polls.
    if (wake) ready_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, std::chrono::seconds(2), [&] { return lines_.empty() && !busy_; });
  }

 private:
  Writer() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (lines_.empty()) {
        // Busy a moment ago: look again shortly before going to sleep.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
      }
      if (lines_.empty()) {
        sleeping_ = true;
        ready_.wait(lock, [&] { return !lines_.empty(); });
      }
      // Whole lines are taken together into one write: under load that is one system call for
      // many requests, and no line is ever split.
      batch_.clear();
      while (!lines_.empty() && batch_.size() < 256 * 1024) {
        batch_ += lines_.front();
        lines_.pop_front();
      }
      queued_bytes_ -= std::min(queued_bytes_, batch_.size());
      busy_ = true;
      lock.unlock();
      WriteWhole(batch_);
      lock.lock();
      busy_ = false;
      if (lines_.empty()) drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  std::string batch_;
  bool busy_ = false;
  bool sleeping_ = false;
  std::thread thread_;
};

}  // namespace

void WriteNow(std::string_view text) {
  Writer::Instance().Flush();
  WriteWhole(text);
}

void WriteLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  Writer::Instance().Enqueue(std::move(whole));
}

void WriteEcho(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 16);
  if (IsTerminal()) whole.append("\x1b[36m");
  whole.append(text).append("\n\n");
  if (IsTerminal()) whole.append("\x1b[0m");
  Writer::Instance().Enqueue(std::move(whole));
}

void SetTitle(std::string_view title) {
  if (!IsTerminal()) return;
  std::string sequence = "\x1b]0;";
  sequence.append(title).push_back('\x07');
  WriteNow(sequence);
}

void Flush() { Writer::Instance().Flush(); }

std::string EscapeControlCharacters(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes of no character (a lone 0x9B reads as a control sequence on some terminals) become
  // U+FFFD first.
  std::string sanitized = text::SanitizeUtf8(raw);
  std::string_view text = sanitized;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = byte;
    std::size_t length = 1;
    // C1 controls arrive as the UTF-8 pairs C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        length = 2;
      }
    }
    if (code < 0x20 || code == 0x7F || (length == 2)) {
      out.append("\\x").push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xF]);
      i += length - 1;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace lopak::console
