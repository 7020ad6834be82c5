// Output made on the compute pool ahead of the socket, through a queue that is bounded or counted
// in a process-wide budget of held answer bytes.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/response_writer.hpp"

namespace http {

// Bytes that answers made ahead hold for clients reading more slowly than they are made. When a
// producer finds no room, the answer whose client read least recently (it may be its own) is
// closed and its bytes freed, until the bytes fit.
class AnswerBytes {
 public:
  explicit AnswerBytes(std::uint64_t capacityBytes);
  ~AnswerBytes();
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;

  // The process's: a sixty-fourth of the physical memory, at least 256 MiB.
  static AnswerBytes& process();
  static std::uint64_t processCapacity(std::uint64_t physicalBytes);

  std::uint64_t capacity() const;
  std::uint64_t used() const;
  // Answers closed to make room so far.
  std::uint64_t closed() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A producer on the compute pool and the connection's coroutine, joined by a queue of bytes:
// the producer never waits for the socket unless the client reads more slowly than it
// produces, and the socket never waits for more than the producer has not made yet.
class RunAhead {
 public:
  // The producer pauses once `bound` bytes wait in the queue, and goes on when the sender takes
  // them: with the batch being sent, at most twice the bound and two steps' output are made
  // and unsent.
  RunAhead(ResponseWriter& w, std::size_t bound);
  // The producer never pauses for the client: what is made and not yet sent counts in `held`,
  // and the answer is given up (ResponseWriter::abandon) when room is made by closing it.
  // With costly, the steps run in the compute pool's lane for costly work.
  RunAhead(ResponseWriter& w, AnswerBytes& held, bool costly = false);
  ~RunAhead();
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;

  // For the producer, on whatever thread runs it: the next bytes of the answer.
  void push(const std::uint8_t* data, std::size_t size);

  // Calls step() on the compute pool again and again until it returns true, one call at a
  // time, while the calling coroutine sends what push() received through the writer. Once a
  // send fails no further step starts. finished(), when given, runs on the pool right after the
  // last step (returned true, threw, or was the last one the sender let start), so that what
  // only the producer needed is freed before the client has read the answer. Returns when the
  // producer has stopped and everything it made is with the writer; an exception from step()
  // is rethrown here.
  boost::asio::awaitable<void> run(std::function<bool()> step,
                                   std::function<void()> finished = {});

  struct State;

 private:
  ResponseWriter& w_;
  std::shared_ptr<State> state_;
};

}  // namespace http
