#include "server/accept_loop.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/settings.hpp"
#include "server/thread_pool.hpp"
#include "text/console.hpp"

namespace lopak {
namespace asio = boost::asio;
namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// Hands each context to a task of its own at once and never waits for it; all of a request's
// work runs in that task, so a request that waits (for a client, a file) never holds the next.
asio::awaitable<void> AcceptRequestsAsync(LopakTo& server) {
  for (;;) {
    std::shared_ptr<http::HttpContext> context = co_await server.Listener()->GetContextAsync();
    auto executor = context->Executor();
    asio::co_spawn(executor, server.ProcessRequestAsync(std::move(context)), asio::detached);
  }
}

}  // namespace

std::string BuildStartLine(const std::tm& local_time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local_time.tm_year + 1900,
                local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec);
  return std::string("\r\nStarting Lopak ") + text;
}

std::string BuildBannerLine(const std::vector<std::string>& prefixes,
                            const std::optional<std::string>& auth_text,
                            std::string_view read_only_text) {
  std::string line = "Visit ";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) line += ' ';
    line += prefixes[i];
  }
  line += " , Auth ";
  // Only the user name: the password never reaches the console.
  line +=
      IsBlank(auth_text) ? std::string("anonymous") : auth_text->substr(0, auth_text->find(':'));
  line += " , ReadOnly ";
  line += read_only_text;
  line += "\r\n";
  return line;
}

std::string MakeExampleUrl(std::string_view prefix) {
  std::string url;
  for (char c : prefix) {
    if (c == '*') {
      url += "localhost";
    } else {
      url += c;
    }
  }
  return url;
}

std::vector<std::string> BuildUsageText(const LopakTo& server, std::string_view example_url) {
  const std::string u(example_url);
  std::vector<std::string> sections;
  sections.push_back("----- Silent startup\r\n--urls " + server.UrlPrefix() + " --root " +
                     server.Root() + " --index " + server.IndexFileName() + " --404 " +
                     server.NotFoundPageName() + " --suffix " + server.Suffix() +
                     " --charset " + server.CharsetName() + " --readonly " +
                     server.ReadOnlyText() + " --auth user:pass --headers " +
                     server.ExtraHeaderText() + "\r\n");
  sections.push_back("----- List\r\ncurl " + u + "\r\ncurl " + u + " -u user:pass\r\n(iwr " + u +
                     ").content\r\n");
  sections.push_back("----- Download\r\ncurl " + u + "file.exe -O\r\ncurl " + u +
                     "/dir/?zip\r\niwr " + u + "file.exe -outfile file.exe\r\n");
  if (!server.IsReadOnly()) {
    sections.push_back("----- Upload\r\ncurl " + u + " -T file.ext\r\ncurl " + u +
                       "dir/rename.ext -T file.ext\r\niwr " + u +
                       "dir/rename.ext -method put -infile file.ext\r\n");
    sections.push_back("----- Delete\r\ncurl " + u + "file.ext -X delete\r\niwr " + u +
                       "file.ext -method delete\r\n");
  }
  return sections;
}

void LopakTo::StartAsync() {
  console::WriteLine(BuildStartLine(LocalNow()));
  try {
    listener_->Start();
  } catch (...) {
    // The start line must be out before the error's report reaches standard error.
    console::Flush();
    throw;
  }
  const std::vector<std::string>& prefixes = listener_->Prefixes();
  console::WriteLine(BuildBannerLine(prefixes, auth_text_, read_only_text_));
  std::string example_url = MakeExampleUrl(prefixes.empty() ? url_prefix_ : prefixes.front());
  for (const std::string& section : BuildUsageText(*this, example_url)) {
    console::WriteLine(section);
  }
  // One accept loop per worker: each takes the contexts of the connections living there, so a
  // request never crosses threads on its way to its task.
  for (auto* worker : Workers()) {
    asio::co_spawn(*worker, AcceptRequestsAsync(*this), asio::detached);
  }
}

}  // namespace lopak
