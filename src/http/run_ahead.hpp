// Output made on the compute pool ahead of the socket, through a bounded queue.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/response_writer.hpp"

namespace http {

// A producer on the compute pool and the connection's coroutine, joined by a queue of bytes:
// the producer never waits for the socket unless the client reads more slowly than it
// produces, and the socket never waits for more than the producer has not made yet.
class RunAhead {
 public:
  // The producer pauses once `bound` bytes wait in the queue, and goes on when the sender takes
  // them: with the batch being sent, at most twice the bound and two steps' output are made
  // and unsent.
  RunAhead(ResponseWriter& w, std::size_t bound);
  ~RunAhead();
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;

  // For the producer, on whatever thread runs it: the next bytes of the answer.
  void push(const std::uint8_t* data, std::size_t size);

  // Calls step() on the compute pool again and again until it returns true, one call at a
  // time, while the calling coroutine sends what push() received through the writer. Once a
  // send fails no further step starts. Returns when the producer has stopped and everything
  // it made is with the writer; an exception from step() is rethrown here.
  boost::asio::awaitable<void> run(std::function<bool()> step);

 private:
  struct State;
  ResponseWriter& w_;
  std::shared_ptr<State> state_;
};

}  // namespace http
