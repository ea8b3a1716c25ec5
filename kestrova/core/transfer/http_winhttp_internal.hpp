// What only http_winhttp.cpp and the checks of it use: the count of exchanges not yet freed.
#pragma once

#include <cstddef>

namespace kestrova::http::winhttp {

// Exchanges whose state WinHTTP has not yet given back (each is freed when WinHTTP closes its
// request handle, which may be after the transfer has returned).
std::size_t open_exchanges();

}  // namespace kestrova::http::winhttp
