// The three request handlers of the route table.
#pragma once

#include "http/handler.hpp"

// GET /: the welcome line.
boost::asio::awaitable<void> Index(http::ResponseWriter& w, http::Request& r);

// GET /images/{imageName}: the named stored image as JPEG, or the failure lines.
boost::asio::awaitable<void> ImageShow(http::ResponseWriter& w, http::Request& r);

// POST /image: stores the form's "file" part, resampled, as PNG and answers its name.
boost::asio::awaitable<void> NewImage(http::ResponseWriter& w, http::Request& r);
