// The pages the service serves, compiled into the executable (cmake/embed.cmake): each with its
// URL path, content type, who may fetch it, and its bytes.
#pragma once

#include <span>
#include <string_view>

#include "http/request.hpp"
#include "http/router.hpp"

namespace web {

struct Asset {
  std::string_view path;         // the exact URL path it is served at
  std::string_view contentType;
  http::Exposure exposure;
  std::string_view bytes;        // empty when the build had none
};

std::span<const Asset> assets();
// The asset's bytes as a reply (500 "界面加载失败" when the build left it empty).
void serve(const Asset& asset, http::Response& w);

}  // namespace web
