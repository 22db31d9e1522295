// The web control page, embedded into the executable at build time and served at "/".
#pragma once

#include <string_view>

#include "http/request.hpp"

namespace control {

// The page's bytes as stored; empty when there is none.
std::string_view pageBytes();
void handleUI(http::Request& r, http::Response& w);

}  // namespace control
