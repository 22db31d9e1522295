/*
 * Copies an embedded asset into a reply, or answers 500 when it is empty.
 */
#include "web/assets.hpp"

namespace web {

void serve(const Asset& asset, http::Response& w) {
  if (asset.bytes.empty()) return http::writeText(w, 500, "界面加载失败");
  w.status = 200;
  w.contentType = std::string(asset.contentType);
  w.body = std::string(asset.bytes);
}

}  // namespace web
