// One client connection: a coroutine that reads a request head, checks it, runs the handler and
// finishes the answer, request after request, for as long as the client keeps the connection.
#pragma once

#include "base/awaitable.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/memory_budget.hpp"
#include "http/connection_registry.hpp"
#include "http/handler.hpp"
#include "http/limits.hpp"
#include "http/socket_buffer.hpp"

namespace http {

class RequestParser;
class SessionBody;
class SessionResponse;

// Bytes that incomplete request heads may hold together beyond the first kFreeHeadBytes of
// each: a 32nd of the physical memory, at most 256 MiB and at least 32 MiB.
std::uint64_t headBudgetBytes();

// What every connection of one listener shares.
struct ServerShared {
  explicit ServerShared(Handler h, std::uint64_t headBytes = headBudgetBytes())
      : handler(std::move(h)), headMemory(headBytes) {}
  const Handler handler;
  ConnectionRegistry registry;
  // The memory of incomplete request heads beyond kFreeHeadBytes each; when it is spent, the
  // oldest heads are closed to make room.
  MemoryBudget headMemory;
  // Set by a stop: requests in flight finish, no further request is read.
  std::atomic<bool> stopping{false};
};

class Connection final : public Reclaimable, public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, ServerShared& server)
      : socket_(std::move(socket)), server_(server) {
    enter(Phase::idle);  // nothing read yet
  }

  // Counts the connection in the registry, reclaimable from now on, before it runs: a flood of
  // accepts that have not started yet still counts.
  void enroll() { entry_ = server_.registry.add(weak_from_this()); }
  boost::asio::awaitable<void> run();
  void reclaim(bool evenBusy) override;
  void closeIfQuiet(bool evenFresh) override;

 private:
  // Serves one request; false when the connection is to be closed.
  boost::asio::awaitable<bool> serveOne();
  // Reads up to the end of a request head; false when the connection is to be closed (a
  // malformed or oversized head has been answered then).
  boost::asio::awaitable<bool> readHead(RequestParser& parser);
  // Takes from the head budget what a read of room more bytes into the buffer would hold;
  // false when there is none to be had even after the oldest heads were asked to close.
  boost::asio::awaitable<bool> headRoom(std::size_t room);
  void releaseHead();
  // Runs the handler; false when it threw and the connection was closed.
  boost::asio::awaitable<bool> dispatch(SessionResponse& response, Request& request);
  // Sends the rest of the answer and deals with an unread body; true to keep the connection.
  boost::asio::awaitable<bool> finish(SessionBody& body, SessionResponse& response);
  // Answers 400 with the reason (none for the bare status) and closes.
  boost::asio::awaitable<bool> badRequest(std::string_view reason);
  boost::asio::awaitable<void> sendSimple(int status, std::string_view body);
  boost::asio::awaitable<void> lingerClose();

  boost::asio::ip::tcp::socket socket_;
  SocketBuffer buffer_;
  ServerShared& server_;
  ConnectionRegistry::Entry entry_;
  MemoryBudget::Lease headLease_;  // what the incomplete head holds of server_.headMemory
  std::string remote_;
  bool hadRequest_ = false;  // a head has been read on it: a client that may send another
};

}  // namespace http
