// Polling between handlers, then sleeping in the reactor.
#include "http/io_loop.hpp"

#include <thread>

namespace http {

void runPolling(boost::asio::io_context& context, std::chrono::microseconds longest,
                const std::function<bool()>& mayPoll) {
  using Clock = std::chrono::steady_clock;
  PollSpell spell(longest);
  // run_one sleeps until a handler has run; it returns 0 once the context is stopped or out of
  // work, and so does poll, which looks for ready descriptors without waiting.
  for (;;) {
    const Clock::time_point sleepStart = Clock::now();
    if (context.run_one() == 0) return;
    spell.slept(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sleepStart));
    Clock::time_point until = Clock::now() + spell.now();
    while (mayPoll()) {
      if (context.poll() > 0) {
        until = Clock::now() + spell.now();
      } else if (context.stopped()) {
        return;
      } else if (Clock::now() >= until) {
        if (spell.now().count() > 0) spell.foundNothing();
        break;
      } else {
        // A thread this one woke (a connection handed to another I/O thread, say) may wait on
        // this core; without the yield it would wait out the spell.
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace http
