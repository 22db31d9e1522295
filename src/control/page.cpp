/*
 * Serves the embedded page bytes as UTF-8 HTML at exactly "/", with 404 for any other path and 500
 * when the embedded size is zero.
 */
#include "control/page.hpp"

#include <cstddef>

extern const unsigned char qs_page[];
extern const std::size_t qs_page_size;

namespace control {

std::string_view pageBytes() { return {reinterpret_cast<const char*>(qs_page), qs_page_size}; }

void handleUI(http::Request& r, http::Response& w) {
  if (r.path != "/") return http::writeText(w, 404, "404 page not found");
  std::string_view page = pageBytes();
  if (page.empty()) return http::writeText(w, 500, "界面加载失败");
  w.status = 200;
  w.contentType = "text/html; charset=utf-8";
  w.body = std::string(page);
}

}  // namespace control
