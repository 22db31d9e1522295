#include "shell/model/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace shell {
namespace {

constexpr int kSide = kTrayIconSide;
constexpr int kCorner = 5;  // rounding radius in pixels

struct Pixel {
  uint8_t b, g, r, a;
};
constexpr Pixel kBlue{0xF6, 0x7C, 0x2E, 0xFF};
constexpr Pixel kWhite{0xFF, 0xFF, 0xFF, 0xFF};
constexpr Pixel kClear{0, 0, 0, 0};

using Image = std::array<std::array<Pixel, kSide>, kSide>;  // [row from the top][column]

// A pixel near a corner is cut away when its centre lies outside the circle of radius 5 whose
// centre is 5 pixels in from both edges; doubled coordinates keep the test in integers.
bool outsideRounding(int x, int y) {
  int cx = x < kCorner ? x : (x >= kSide - kCorner ? kSide - 1 - x : -1);
  int cy = y < kCorner ? y : (y >= kSide - kCorner ? kSide - 1 - y : -1);
  if (cx < 0 || cy < 0) return false;
  int dx = 2 * kCorner - 1 - 2 * cx, dy = 2 * kCorner - 1 - 2 * cy;
  return dx * dx + dy * dy > 4 * kCorner * kCorner;
}

Image draw() {
  Image img;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) img[y][x] = outsideRounding(x, y) ? kClear : kBlue;
  auto fill = [&](int y0, int y1, int x0, int x1) {
    for (int y = y0; y <= y1; ++y)
      for (int x = std::max(x0, 0); x <= std::min(x1, kSide - 1); ++x) img[y][x] = kWhite;
  };
  for (int y = 4; y <= 14; ++y) {
    int w = static_cast<int>((y - 3) * 1.7);
    fill(y, y, 16 - w, 16 + w);  // arrow head
  }
  fill(12, 23, 13, 18);  // shaft
  fill(25, 27, 8, 23);   // bar
  return img;
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string trayIconRGBA() {
  std::string out;
  out.reserve(kSide * kSide * 4);
  for (const auto& row : draw())
    for (const Pixel& p : row)
      out.append(
          {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b), static_cast<char>(p.a)});
  return out;
}

std::string trayIconBytes() {
  constexpr uint32_t pixelBytes = kSide * kSide * 4, maskBytes = kSide * 4, headerBytes = 40;
  constexpr uint32_t imageBytes = headerBytes + pixelBytes + maskBytes, imageOffset = 22;
  std::string out;
  out.reserve(imageOffset + imageBytes);
  // Icon directory and its one entry.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  out += static_cast<char>(kSide);
  out += static_cast<char>(kSide);
  out += '\0';
  out += '\0';
  put16(out, 1);
  put16(out, 32);
  put32(out, imageBytes);
  put32(out, imageOffset);
  // Bitmap information header; the height counts the colour image and the mask together.
  put32(out, headerBytes);
  put32(out, kSide);
  put32(out, kSide * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  out.append(20, '\0');
  Image img = draw();
  for (int y = kSide - 1; y >= 0; --y) {
    for (const Pixel& p : img[y]) {
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
    }
  }
  out.append(maskBytes, '\0');  // transparency comes from the alpha bytes
  return out;
}

std::string trayIconPath() { return platform::tempDir() + "/velmoquillsafe.ico"; }

std::string writeTrayIcon() {
  std::string path = trayIconPath();
  (void)platform::writeFile(path, trayIconBytes(), false);
  return path;
}

}  // namespace shell
