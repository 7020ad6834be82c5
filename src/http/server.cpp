// The listener: descriptor limit, accept loop with back-off and reclaim, I/O threads, and stop.
#include "http/server.hpp"

#include "base/awaitable.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "base/compute_pool.hpp"
#include "base/span_text.hpp"
#include "base/stderr_log.hpp"
#include "base/sys_error.hpp"
#include "http/connection.hpp"
#include "http/io_loop.hpp"
#include "http/limits.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstAcceptWait = 5ms;
constexpr std::chrono::milliseconds kLongestAcceptWait = 1000ms;
// How often a stop looks whether the requests in flight have finished.
constexpr std::chrono::milliseconds kStopPoll = 20ms;
// A connection accepted just before a stop whose client has not sent its request yet (a proxy
// writes it right after its connect) gets this long for its first bytes before it is closed.
constexpr std::chrono::milliseconds kFirstRequestWait = 250ms;
// Out of descriptors at the stop, the listener's queue is taken as answered connections free
// theirs, for at most this long: a flood that keeps the queue full must not hold the stop.
constexpr std::chrono::milliseconds kQueueWait = 2000ms;
// The longest an I/O thread polls after its last handler before it sleeps: longer than a client
// on the same host or network takes to send its next request once it has the answer.
constexpr std::chrono::microseconds kPollSpell = 1000us;

// The running server, for reclaimConnections.
std::atomic<ServerShared*> running{nullptr};

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == boost::system::system_category();
  }
  return false;
}

bool isOutOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Idle connections each hold a descriptor: take all the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void logSpawnFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    logLine("http: connection failed");
  }
}

struct Listener {
  // Declared first, destroyed last: connections unregister from it as their contexts go.
  std::unique_ptr<ServerShared> shared;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<tcp::acceptor> acceptor;
  MaybeError failure;
  bool graceTimedOut = false;
  std::size_t nextContext = 0;  // the context of the next accepted connection, in turn

  asio::io_context& takeContext() {
    auto& context = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    return context;
  }

  void stopAll() {
    for (auto& c : contexts) c->stop();
  }
};

awaitable<void> stopGracefully(Listener& listener);

void serve(tcp::socket socket, ServerShared& shared) {
  auto executor = socket.get_executor();
  auto connection = std::make_shared<Connection>(std::move(socket), shared);
  connection->enroll();
  asio::co_spawn(
      executor, [connection]() -> awaitable<void> { co_await connection->run(); },
      logSpawnFailure);
}

awaitable<void> acceptLoop(Listener& listener) {
  std::chrono::milliseconds wait{0};
  auto& acceptor = *listener.acceptor;
  ServerShared& shared = *listener.shared;
  for (;;) {
    auto& context = listener.takeContext();
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(context, asio::redirect_error(use_awaitable, ec));
    if (shared.stopping.load()) {
      // Accepted just as the stop came: its client has connected, and is answered.
      if (!ec) serve(std::move(socket), shared);
      co_return;
    }
    if (ec) {
      std::string text = "accept tcp [::]:" + std::to_string(acceptor.local_endpoint().port()) +
                         ": accept4: " + systemReason(ec.value());
      if (!isTemporaryAcceptError(ec)) {
        listener.failure = systemError(ec.value(), text);
        // The requests in flight end as in a stop: their image work on the compute pool resumes
        // them on these contexts, which must not be gone by then.
        asio::co_spawn(*listener.contexts[0], stopGracefully(listener), logSpawnFailure);
        co_return;
      }
      if (isOutOfDescriptors(ec))
        shared.registry.reclaim(std::max<std::size_t>(1, shared.registry.size() / kReclaimShare));
      wait = wait == 0ms ? kFirstAcceptWait : std::min(wait * 2, kLongestAcceptWait);
      logLine("http: Accept error: " + text + "; retrying in " + spanText(wait));
      asio::steady_timer timer(acceptor.get_executor());
      timer.expires_after(wait);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    wait = 0ms;
    serve(std::move(socket), shared);
  }
}

// Closing a listener resets the connections in its queue, whose clients have connected and may
// have sent their request: they are taken first, each to be answered once, until none is left.
// False when descriptors ran short first: the rest waits for answered connections to free theirs.
bool acceptQueued(Listener& listener) {
  auto& acceptor = *listener.acceptor;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) return true;
  for (;;) {
    tcp::socket socket(listener.takeContext());
    acceptor.accept(socket, ec);
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
    if (isOutOfDescriptors(ec)) return false;
    if (ec) return true;  // would block: the queue is empty (or the listener failed)
    serve(std::move(socket), *listener.shared);
  }
}

// No new connection, no new request; waits for the requests in flight, at most kStopGrace.
// The contexts stop only once no connection is left, or are left to the process's end.
awaitable<void> stopGracefully(Listener& listener) {
  ServerShared& shared = *listener.shared;
  if (shared.stopping.exchange(true)) co_return;  // a signal and a failure: one stop
  boost::system::error_code ec;
  bool listening = !acceptQueued(listener);
  if (!listening) listener.acceptor->close(ec);
  auto start = std::chrono::steady_clock::now();
  bool closedAll = false;
  asio::steady_timer timer(*listener.contexts[0]);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Connections between requests with nothing sent go; a request begun or waiting is answered.
    shared.registry.closeQuiet(now >= start + kFirstRequestWait);
    if (listening && (acceptQueued(listener) || now >= start + kQueueWait)) {
      listener.acceptor->close(ec);
      listening = false;
    }
    if (!listening && shared.registry.size() == 0) break;
    if (!closedAll && now >= start + kStopGrace) {
      // Image work still running (a decode of very many scans) fails now instead of finishing.
      ComputePool::shared().abandonWork();
      shared.registry.closeAll();
      closedAll = true;
    }
    if (now >= start + kStopGrace + kStopUnwind) {
      listener.graceTimedOut = true;
      break;
    }
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  listener.stopAll();
}

}  // namespace

std::size_t reclaimConnections(std::size_t count) {
  ServerShared* shared = running.load();
  return shared ? shared->registry.reclaim(count) : 0;
}

bool serverStopping() {
  ServerShared* shared = running.load();
  return shared != nullptr && shared->stopping.load();
}

MaybeError listenAndServe(unsigned short port, Handler handler) {
  raiseDescriptorLimit();
  Listener listener;
  listener.shared = std::make_unique<ServerShared>(std::move(handler));
  // Half the cores for I/O: with a thread per core each thread holds few connections and
  // sleeps and wakes per request; at 64 connections GET / measured 265-280k requests/s with 6
  // or 7 I/O threads on 15 cores and 185-200k with 15.
  unsigned threads = std::max(1u, ComputePool::usableCores() / 2);
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  std::vector<tcp::socket> warmSockets;
  std::vector<asio::steady_timer> warmTimers;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      listener.contexts.push_back(std::make_unique<asio::io_context>(1));
      // Each context makes its reactor and timer service (with descriptors of their own) on
      // first use; make them now, so that running out of descriptors later only delays accepts
      // instead of failing inside one.
      warmSockets.emplace_back(*listener.contexts.back());
      warmTimers.emplace_back(*listener.contexts.back());
    }
  } catch (const boost::system::system_error& e) {
    return systemError(e.code().value(), where + "epoll_create: " + systemReason(e.code().value()));
  }

  listener.acceptor = std::make_unique<tcp::acceptor>(*listener.contexts[0]);
  auto& acceptor = *listener.acceptor;
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(tcp::v6(), ec);
  if (ec) {  // no IPv6 on this host: IPv4 alone
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return systemError(ec.value(), where + "socket: " + systemReason(ec.value()));
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return systemError(ec.value(), where + "bind: " + systemReason(ec.value()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return systemError(ec.value(), where + "listen: " + systemReason(ec.value()));

  asio::signal_set signals(*listener.contexts[0], SIGTERM, SIGINT);
  signals.async_wait([&listener](const boost::system::error_code& e, int) {
    if (!e) asio::co_spawn(*listener.contexts[0], stopGracefully(listener), logSpawnFailure);
  });
  asio::co_spawn(*listener.contexts[0], acceptLoop(listener), logSpawnFailure);
  running.store(listener.shared.get());

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : listener.contexts) guards.push_back(asio::make_work_guard(*c));
  // While image work runs, its cores are left to it.
  auto run = [](asio::io_context& context) {
    runPolling(context, kPollSpell, [] { return !ComputePool::shared().busy(); });
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < listener.contexts.size(); ++i)
    workers.emplace_back([&run, &context = *listener.contexts[i]] { run(context); });
  run(*listener.contexts[0]);
  listener.stopAll();
  for (auto& t : workers) t.join();
  running.store(nullptr);
  // A context that stopped while connections were left (a stop past its unwind, or one that
  // never began) may still be posted to by their image work: it stays to the process's end.
  if (listener.graceTimedOut || listener.shared->registry.size() > 0) {
    // Requests still running may have image work on the compute pool that refers to their
    // coroutine frames: the frames must outlive it, and the process ends right after.
    for (auto& c : listener.contexts) (void)c.release();
    (void)listener.shared.release();
    (void)listener.acceptor.release();
    if (listener.failure) return listener.failure;
    return std::nullopt;
  }
  if (listener.failure) return listener.failure;
  if (!listener.shared->stopping.load())
    return makeError(ErrorKind::kEndOfData, where + "server stopped");
  return std::nullopt;
}

}  // namespace http
