/*
 * Turns URL prefixes into listening sockets and hands incoming requests to the application. Start
 * reduces the prefixes to distinct endpoints, binds each and spawns an accept loop per acceptor,
 * which spreads connections over the workers in turn. A worker's index is its lane: it selects
 * both the io_context a connection runs on and the channel that carries contexts from DeliverAsync
 * to GetContextAsync. Prefixes must be added before Start for their endpoints to be bound.
 */
#include "http/http_listener.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/listener_impl.hpp"
#include "text/ascii.hpp"

namespace lopak::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes co_await return the error code as a value instead of throwing, so a loop can handle a
// failure and go on.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Capacity of each lane's channel, not of the listener as a whole.
constexpr std::size_t kPendingContexts = 4096;

using text::EqualsNoCase;

// An empty port means the scheme's default. Otherwise only plain digits count, so signs and spaces
// are refused.
unsigned short ParsePort(const UrlPrefix& prefix) {
  if (prefix.port.empty()) return prefix.scheme == "https" ? 443 : 80;
  unsigned value = 0;
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check;
  // "70000" gets through here and is refused there.
  bool valid = prefix.port.size() <= 5 &&
               std::all_of(prefix.port.begin(), prefix.port.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
  if (valid) {
    for (char c : prefix.port) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value > 65535) {
    throw ListenerError("The port '" + prefix.port + "' of the prefix '" + prefix.text +
                        "' is not a valid port number.");
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

ListenerImpl::ListenerImpl(asio::io_context& io_context, std::vector<asio::io_context*> workers)
    : io_context_(io_context), workers_(std::move(workers)) {
  // Without workers the accepting io_context also serves the connections, as lane 0, so there is
  // always at least one lane.
  if (workers_.empty()) workers_.push_back(&io_context_);
  for (auto* worker : workers_) channels_.push_back(std::make_unique<Channel>(*worker, kPendingContexts));
}

void ListenerImpl::AddPrefix(const std::string& text) {
  prefixes_.push_back(ParseUrlPrefix(text));
  prefix_texts_.push_back(text);
}

// Each step runs only while `ec` is clear, so the message reports the first failure. The acceptor
// is kept only once it is listening.
void ListenerImpl::Bind(const tcp::endpoint& endpoint, bool dual_stack) {
  auto acceptor = std::make_unique<tcp::acceptor>(io_context_);
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // Has to be set before bind. Without dual stack the IPv6 socket leaves the same port free for a
  // separate IPv4 one.
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(!dual_stack), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string where = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                   : endpoint.address().to_string();
    throw ListenerError("Cannot listen on " + where + ":" + std::to_string(endpoint.port()) +
                        ": " + ec.message());
  }
  acceptors_.push_back(std::move(acceptor));
}

// Collects all endpoints before binding any, so an HTTPS prefix, a bad port or an unknown host
// throws before a socket listens.
void ListenerImpl::Start() {
  std::vector<std::pair<tcp::endpoint, bool>> endpoints;
  auto add = [&](const tcp::endpoint& endpoint, bool dual_stack) {
    for (const auto& [known, dual] : endpoints) {
      // Prefixes that differ only in path share an endpoint; binding it twice would fail.
      if (known == endpoint) return;
    }
    endpoints.emplace_back(endpoint, dual_stack);
  };
  for (const auto& prefix : prefixes_) {
    if (prefix.scheme == "https") {
      throw ListenerError("The prefix '" + prefix.text +
                          "' asks for HTTPS, but TLS is not supported; use an http:// prefix.");
    }
    unsigned short port = ParsePort(prefix);
    if (prefix.IsWildcard()) {
      // Every address: IPv6 dual-stack where the machine has it, else IPv4.
      tcp::acceptor probe(io_context_);
      error_code ec;
      probe.open(tcp::v6(), ec);
      if (!ec) probe.set_option(asio::ip::v6_only(false), ec);
      if (!ec) {
        add(tcp::endpoint(tcp::v6(), port), true);
      } else {
        add(tcp::endpoint(tcp::v4(), port), false);
      }
    } else if (EqualsNoCase(prefix.host, "localhost")) {
      // IPv4 loopback is always added, IPv6 loopback only where the probe succeeds.
      add(tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
      tcp::acceptor probe(io_context_);
      error_code ec;
      probe.open(tcp::v6(), ec);
      // Port 0 lets the system pick a free port, so this tests only whether the address is usable,
      // not whether the wanted port is free.
      if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
      if (!ec) add(tcp::endpoint(asio::ip::address_v6::loopback(), port), false);
    } else {
      error_code ec;
      auto address = asio::ip::make_address(prefix.host, ec);
      if (!ec) {
        add(tcp::endpoint(address, port), false);
      } else {
        tcp::resolver resolver(io_context_);
        // This resolve blocks the calling thread. A name may give several addresses, and each gets
        // its own endpoint.
        auto results = resolver.resolve(prefix.host, std::to_string(port), ec);
        if (ec || results.empty()) {
          throw ListenerError("Cannot resolve the host '" + prefix.host + "' of the prefix '" +
                              prefix.text + "': " + ec.message());
        }
        for (const auto& entry : results) add(entry.endpoint(), false);
      }
    }
  }
  for (const auto& [endpoint, dual_stack] : endpoints) Bind(endpoint, dual_stack);
  // Accepting starts only after every bind has succeeded.
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(io_context_, AcceptAsync(*acceptor), asio::detached);
  }
}

asio::awaitable<void> ListenerImpl::AcceptAsync(tcp::acceptor& acceptor) {
  asio::steady_timer pause(io_context_);
  for (;;) {
    // Deals connections out in turn: with three workers the lanes run 0, 1, 2, 0. A failed accept
    // uses up its turn too.
    std::size_t lane = next_worker_++ % workers_.size();
    // The new socket belongs to the worker's io_context, not the acceptor's, so its later
    // operations complete on that worker.
    auto [ec, socket] = co_await acceptor.async_accept(*workers_[lane], kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: wait a little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *this, lane);
    auto executor = connection->Executor();
    // The shared pointer passed as an argument lives in the coroutine and keeps the connection
    // alive after this loop iteration ends.
    asio::co_spawn(executor, connection->ServeAsync(connection), asio::detached);
  }
}

bool ListenerImpl::MatchesPrefix(std::string_view host, std::string_view path) const {
  // A Host header writes IPv6 literals in brackets; "[::1]" is compared as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (const auto& prefix : prefixes_) {
    if (!prefix.IsWildcard() && !EqualsNoCase(prefix.host, host)) continue;
    // For a prefix path "/app/", the request path "/app" has 4 characters against 5 and matches
    // here.
    if (path.size() + 1 == prefix.path.size() &&
        EqualsNoCase(path, std::string_view(prefix.path).substr(0, path.size()))) {
      return true;  // the prefix's folder named without its final "/"
    }
    // The prefix's closing "/" takes part in the comparison, so "/app/x" matches "/app/" but
    // "/apple" does not.
    if (path.size() >= prefix.path.size() &&
        EqualsNoCase(path.substr(0, prefix.path.size()), prefix.path)) {
      return true;
    }
  }
  return false;
}

asio::awaitable<bool> ListenerImpl::DeliverAsync(std::size_t lane,
                                                std::shared_ptr<HttpContext> context) {
  // Handed over at once when the accept loop waits or the queue has room, without a round
  // through the event loop; only a full queue makes the connection wait.
  if (channels_[lane]->try_send(error_code{}, context)) co_return true;
  // The failed try_send was given a copy of the pointer, so `context` is still intact and can be
  // moved now. The result is false when the send ends with an error.
  auto [ec] = co_await channels_[lane]->async_send(error_code{}, std::move(context), kUseTuple);
  co_return !ec;
}

// Finds the caller's lane by comparing the io_context it runs on with the workers. A caller on
// none of them reads lane 0, so every worker needs its own receiver for its lane to be emptied.
asio::awaitable<std::shared_ptr<HttpContext>> ListenerImpl::GetContextAsync() {
  auto executor = co_await asio::this_coro::executor;
  auto& running_on = asio::query(executor, asio::execution::context);
  std::size_t lane = 0;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (static_cast<asio::execution_context*>(workers_[i]) == &running_on) lane = i;
  }
  auto [ec, context] = co_await channels_[lane]->async_receive(kUseTuple);
  if (ec) throw boost::system::system_error(ec);
  co_return context;
}

HttpListener::HttpListener(asio::io_context& io_context, std::vector<asio::io_context*> workers)
    : impl_(std::make_unique<ListenerImpl>(io_context, std::move(workers))) {}

// Defined here because std::unique_ptr needs the complete ListenerImpl to delete it.
HttpListener::~HttpListener() = default;

void HttpListener::AddPrefix(const std::string& prefix) { impl_->AddPrefix(prefix); }

void HttpListener::Start() { impl_->Start(); }

const std::vector<std::string>& HttpListener::Prefixes() const { return impl_->Prefixes(); }

asio::awaitable<std::shared_ptr<HttpContext>> HttpListener::GetContextAsync() {
  return impl_->GetContextAsync();
}

}  // namespace lopak::http
