// An I/O thread's loop: the context's handlers, with a short spell of polling before it sleeps.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace http {

// How long to poll before sleeping, learnt from what came after earlier spells, as a
// hypervisor's halt polling does. When a spell ends without a handler, the thread sleeps; if
// the next handler then came within the longest spell from the spell's start, the spell was too
// short and doubles (from kShortest up to the longest), and if it came later, polling was in vain
// and the spell halves (down to none). A thread whose events come in quick succession keeps
// polling; one whose events are spread out soon sleeps at once, as if it never polled.
class PollSpell {
 public:
  static constexpr std::chrono::microseconds kShortest{10};

  explicit PollSpell(std::chrono::microseconds longest) : longest_(longest), now_(longest) {}

  std::chrono::microseconds now() const { return now_; }
  // A spell of now() found nothing, and the next handler came `waited` after it began.
  void waited(std::chrono::microseconds waited) {
    if (waited <= longest_) {
      now_ = std::min(std::max(now_ * 2, kShortest), longest_);
    } else {
      now_ = now_ / 2 < kShortest ? std::chrono::microseconds{0} : now_ / 2;
    }
  }

 private:
  std::chrono::microseconds longest_;
  std::chrono::microseconds now_;
};

// Runs context's handlers until it is stopped or runs out of work, as io_context::run() does.
// After handlers have run it goes on polling for more, without sleeping in the kernel, for a
// PollSpell of at most `longest`, while mayPoll() says yes; then it sleeps until the next one.
// Between polls it yields its core to any thread waiting for it.
//
// Why: a thread that has slept for a few milliseconds can take about a millisecond to wake on a
// virtual machine (measured on the 15-core test host), while a keep-alive client sends its next
// request a fraction of that after it has read the answer. mayPoll lets the caller keep the
// polling off cores that other work needs.
void runPolling(boost::asio::io_context& context, std::chrono::microseconds longest,
                const std::function<bool()>& mayPoll);

}  // namespace http
