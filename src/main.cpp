// Process entry: configuration, router, listener; serving ends only with a fatal line.
#include "base/std_logger.hpp"
#include "base/stdout_line.hpp"
#include "base/store_file.hpp"
#include "http/server.hpp"
#include "readConfig.hpp"
#include "router.hpp"

int main() {
  startLogWriter();
  readConfig("config.json");
  printLine(textForm(config));
  // What an instance killed mid-store left; files other live instances are writing stay.
  removeStaleTemporaries(config.Folder);
  std::shared_ptr<const Router> router = NewRouter();
  Error failure = http::listenAndServe(
      3050, [router](http::ResponseWriter& w, http::Request& r) { return router->serve(w, r); });
  logFatal(failure.text);
}
