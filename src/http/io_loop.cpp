// Polling between handlers, then sleeping in the reactor.
#include "http/io_loop.hpp"

#include <thread>

namespace http {

void runPolling(boost::asio::io_context& context, std::chrono::microseconds spell,
                const std::function<bool()>& mayPoll) {
  using Clock = std::chrono::steady_clock;
  // run_one sleeps until a handler has run; it returns 0 once the context is stopped or out of
  // work, and so does poll, which looks for ready descriptors without waiting.
  while (context.run_one() > 0) {
    Clock::time_point until = Clock::now() + spell;
    while (Clock::now() < until && mayPoll()) {
      if (context.poll() > 0) {
        until = Clock::now() + spell;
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
