// The request-log wrapper around every route's handler.
#pragma once

#include <string>

#include "http/handler.hpp"

// A handler that runs inner and then logs method, target, name and the elapsed span, separated by
// tabs, through the standard logger.
http::Handler Logger(http::Handler inner, std::string name);
