// Polling between handlers, then sleeping in the reactor.
#include "http/io_loop.hpp"

#include <optional>
#include <thread>

namespace http {

void runPolling(boost::asio::io_context& context, std::chrono::microseconds longest,
                const std::function<bool()>& mayPoll) {
  using Clock = std::chrono::steady_clock;
  PollSpell spell(longest);
  // When the spell that ran out began; none after handlers whose spell mayPoll cut short.
  std::optional<Clock::time_point> idleSince;
  // run_one sleeps until a handler has run; it returns 0 once the context is stopped or out of
  // work, and so does poll, which looks for ready descriptors without waiting.
  for (;;) {
    if (context.run_one() == 0) return;
    if (idleSince) {
      spell.waited(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *idleSince));
      idleSince.reset();
    }
    Clock::time_point start = Clock::now();
    while (mayPoll()) {
      // Checked first, so that a spell of none costs no poll.
      if (Clock::now() - start >= spell.now()) {
        idleSince = start;
        break;
      }
      if (context.poll() > 0) {
        start = Clock::now();
      } else if (context.stopped()) {
        return;
      } else {
        // A thread this one woke (a connection handed to another I/O thread, say) may wait on
        // this core; without the yield it would wait out the spell.
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace http
