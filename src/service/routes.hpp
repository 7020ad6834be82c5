// The Route record and the program's fixed route table.
#pragma once

#include <string>
#include <vector>

#include "http/handler.hpp"

struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;
  http::Handler HandlerFunc;
};

using Routes = std::vector<Route>;

// Index, ImageShow and NewImage, in that order.
extern const Routes routes;
