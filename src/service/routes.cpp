// The route table.
#include "routes.hpp"

#include "handlers.hpp"

const Routes routes = {
    Route{"Index", "GET", "/", Index},
    Route{"ImageShow", "GET", "/images/{imageName}", ImageShow},
    Route{"NewImage", "POST", "/image", NewImage},
};
