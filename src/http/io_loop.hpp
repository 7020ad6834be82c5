// An I/O thread's loop: the context's handlers, with a short spell of polling before it sleeps.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace http {

// Runs context's handlers until it is stopped or runs out of work, as io_context::run() does.
// After handlers have run it goes on polling for more, without sleeping in the kernel, until
// `spell` has passed without one or mayPoll() says no; then it sleeps until the next one.
// Between polls it yields its core to any thread waiting for it.
//
// Why: a thread that has slept for a few milliseconds can take about a millisecond to wake on a
// virtual machine (measured on the 15-core test host), while a keep-alive client sends its next
// request a fraction of that after it has read the answer. mayPoll lets the caller keep the
// polling off cores that other work needs.
void runPolling(boost::asio::io_context& context, std::chrono::microseconds spell,
                const std::function<bool()>& mayPoll);

}  // namespace http
