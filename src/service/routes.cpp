// The route table.
#include "service/routes.hpp"

#include "service/handlers.hpp"

// Binds each method and path template to its handler, in the order the router tries them.
const Routes routes = {
    Route{"Index", "GET", "/", Index},
    Route{"ImageShow", "GET", "/images/{imageName}", ImageShow},
    Route{"NewImage", "POST", "/image", NewImage},
};
