// Process entry: configuration, router, listener; serving ends with a fatal line, or with status 0
// after a stop by SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>

#include "base/allocator.hpp"
#include "base/line_writer.hpp"
#include "base/stderr_log.hpp"
#include "base/stdout_print.hpp"
#include "base/store_file.hpp"
#include "http/server.hpp"
#include "service/read_config.hpp"
#include "service/router.hpp"

int main() {
  // A reader of standard output or error that went away is a failed write to count, not the end
  // of the process.
  ::signal(SIGPIPE, SIG_IGN);
  keepRequestMemory();
  startLogWriter();
  readConfig("config.json");
  printLine(textForm(config));
  // What an instance killed mid-store left; files other live instances are writing stay.
  removeStaleTemporaries(config.Folder);
  // Out before the port opens: whoever sees the port served sees the configuration line (unless
  // standard output takes nothing: then the wait is bounded).
  flushLines();
  std::shared_ptr<const Router> router = NewRouter();
  MaybeError failure = http::listenAndServe(
      3050, [router](http::ResponseWriter& w, http::Request& r) { return router->serve(w, r); });
  if (failure) logFatal(failure->text);
  // Bounded: lines a stalled stream still holds are dropped with the process.
  flushLines();
  // Objects that requests cut off by the stop may still use are left to the process's end.
  std::_Exit(0);
}
