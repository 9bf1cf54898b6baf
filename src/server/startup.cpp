#include "server/startup.hpp"

#include <cxxabi.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <typeinfo>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>

#include "server/errors.hpp"
#include "server/settings.hpp"
#include "server/thread_pool.hpp"
#include "text/console.hpp"

namespace lopak {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kConsoleTitle = "KL(Kavup.Lopak)";
constexpr auto kKeepAliveDelay = std::chrono::seconds(10);

// The terminal state to put back when a signal ends the process while echo is off; written
// before the handlers are installed and only read by them.
int echo_fd = -1;
termios saved_terminal{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreEchoAndRaise(int signal_number) {
  ::tcsetattr(echo_fd, TCSANOW, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Turns the terminal's echo off for the life of the object when `fd` is a terminal; a signal
// that ends the process meanwhile still leaves the terminal echoing.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &saved_terminal) != 0) return;
    echo_fd = fd;
    struct sigaction action {};
    action.sa_handler = RestoreEchoAndRaise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  }

  ~EchoOff() {
    if (echo_fd < 0) return;
    ::tcsetattr(echo_fd, TCSANOW, &saved_terminal);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    echo_fd = -1;
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool Active() const { return active_; }

 private:
  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool active_ = false;
};

std::vector<std::string> ReadProcessArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) {
    throw IoError("Cannot read the process's arguments from /proc/self/cmdline.");
  }
  std::string block((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return SplitArgumentBlock(block);
}

void WriteToStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Nothing catches a start-up error: this stands in for the platform's report of it.
[[noreturn]] void ReportUnhandledException() {
  std::string line = DescribeUnhandledException(std::current_exception());
  line.push_back('\n');
  console::Flush();
  WriteToStandardError(line);
  std::_Exit(EXIT_FAILURE);
}

asio::awaitable<void> RunStartUpAsync() {
  console::SetTitle(kConsoleTitle);
  std::vector<std::string> args = ReadProcessArguments();
  std::vector<std::pair<std::string, std::string>> pairs = BuildArgumentPairs(args);
  LopakTo::LopakModel model;
  // Lives as long as the process: the accept loop and every request read it.
  auto* server = new LopakTo();
  if (args.size() <= 1) {
    model = ReadModelFromPrompts(*server, stdin, console::WriteNow);
  } else {
    model = LookUpOptions(pairs);
  }
  server->Init(model);
  server->StartAsync();
  asio::steady_timer delay(co_await asio::this_coro::executor);
  for (;;) {
    delay.expires_after(kKeepAliveDelay);
    co_await delay.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::vector<std::string> SplitArgumentBlock(std::string_view block) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    args.emplace_back(block.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> BuildArgumentPairs(
    const std::vector<std::string>& args) {
  auto is_name = [](const std::string& arg) { return !arg.empty() && arg.front() == '-'; };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_name(args[i])) continue;
    bool has_value = i + 1 < args.size() && !is_name(args[i + 1]);
    pairs.emplace_back(args[i], has_value ? args[i + 1] : std::string());
  }
  return pairs;
}

LopakTo::LopakModel LookUpOptions(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto first_value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [pair_name, value] : pairs) {
      if (pair_name == name) return value;
    }
    return std::nullopt;
  };
  LopakTo::LopakModel model;
  model.urls = first_value("--urls");
  model.root = first_value("--root");
  model.index = first_value("--index");
  model.suffix = first_value("--suffix");
  model.charset = first_value("--charset");
  model.not_found = first_value("--404");
  model.readonly = first_value("--readonly");
  model.auth = first_value("--auth");
  model.headers = first_value("--headers");
  return model;
}

std::optional<std::string> ReadConsoleLine(std::FILE* input) {
  std::string line;
  int c;
  while ((c = std::getc(input)) != EOF) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(static_cast<char>(c));
  }
  // A last line without its line end still counts as a line.
  if (line.empty()) return std::nullopt;
  return line;
}

LopakTo::LopakModel ReadModelFromPrompts(const LopakTo& defaults, std::FILE* input,
                                         const std::function<void(std::string_view)>& write) {
  bool ended = false;
  // After the end of the input no read is tried again: a terminal would wait for more.
  auto read_line = [&]() -> std::optional<std::string> {
    if (ended) return std::nullopt;
    std::optional<std::string> line = ReadConsoleLine(input);
    if (!line) ended = true;
    return line;
  };
  auto ask = [&](std::string_view label, std::string_view shown) -> std::optional<std::string> {
    write(std::string(label) + std::string(shown) + "): ");
    std::optional<std::string> answer = read_line();
    if (!answer) return std::nullopt;
    return TrimWhiteSpace(*answer);
  };
  LopakTo::LopakModel model;
  model.urls = ask("urls(default: ", defaults.UrlPrefix());
  model.root = ask("root(default: ", defaults.Root());
  model.index = ask("index(default: ", defaults.IndexFileName());
  model.not_found = ask("404(default: ", defaults.NotFoundPageName());
  model.suffix = ask("suffix(default: ", defaults.Suffix());
  model.charset = ask("charset(default: ", defaults.CharsetName());
  model.readonly = ask("readonly(default: ", defaults.ReadOnlyText());
  {
    // Echo goes off before the prompt shows, so no early keystroke of the answer is echoed.
    EchoOff echo_off(::fileno(input));
    write("auth(user:pass): ");
    model.auth = read_line();
    // The terminal did not echo the Enter that ended the answer.
    if (echo_off.Active() && model.auth) write("\n");
  }
  write("headers(k1:v1||k2:v2): ");
  std::optional<std::string> headers = read_line();
  if (headers) model.headers = TrimWhiteSpace(*headers);
  return model;
}

std::string DescribeUnhandledException(std::exception_ptr error) {
  std::string line = "Unhandled exception. ";
  if (!error) return line + "std::terminate: called without an active exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    line += boost::core::demangle(typeid(e).name());
    line += ": ";
    line += e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    line += type != nullptr ? boost::core::demangle(type->name()) : std::string("unknown");
  }
  return line;
}

void LopakTo::QuickStart() {
  // A client that goes away mid-answer must cost only its own request.
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(ReportUnhandledException);
  std::promise<void> outcome;
  std::future<void> ended = outcome.get_future();
  asio::co_spawn(ThreadPool(), RunStartUpAsync(), [&outcome](std::exception_ptr error) {
    if (error) {
      outcome.set_exception(error);
    } else {
      outcome.set_value();
    }
  });
  // Rethrows the start-up's error here, where nothing catches it.
  ended.get();
}

}  // namespace lopak
