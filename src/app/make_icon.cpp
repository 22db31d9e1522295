// Writes the program's icon file for the Windows build: the tray icon's design (a white upward
// arrow over a bar on a rounded blue square, shell/model/tray_icon.cpp) drawn smoothly at every
// size Windows asks for, 16 to 64 as 32-bit bitmaps and 256 as PNG. Built and run on the build
// machine, so it uses nothing but the standard library.
//
// make-icon OUT.ico [SIDE...]   (the sides, 16 to 256; every size Windows uses when none is given)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The design in the tray icon's 32 x 32 grid (x to the right, y down, pixel edges on integers).
constexpr double kGrid = 32, kCorner = 5;
constexpr uint8_t kBlue[3] = {0x2E, 0x7C, 0xF6};  // red, green, blue

bool insideSquare(double x, double y) {
  const double cx = std::clamp(x, kCorner, kGrid - kCorner), cy = std::clamp(y, kCorner, kGrid - kCorner);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kCorner * kCorner;
}

bool white(double x, double y) {
  // Arrow head: the tray's rows 4 to 14 widen by 1.7 pixels a row, from the centre line.
  if (y >= 3.65 && y < 15 && std::abs(x - 16) <= 1.5 + 1.75 * (y - 4.5)) return true;
  if (x >= 13 && x < 19 && y >= 12 && y < 24) return true;  // shaft
  return x >= 8 && x < 24 && y >= 25 && y < 28;             // bar
}

// side x side pixels, rows from the top, red, green, blue, alpha (not premultiplied); each pixel
// from 8 x 8 samples.
std::vector<uint8_t> draw(int side) {
  constexpr int kSamples = 8;
  std::vector<uint8_t> out(static_cast<size_t>(side) * side * 4);
  const double scale = kGrid / side;
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      int in = 0, lit = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) * scale, y = (py + (sy + 0.5) / kSamples) * scale;
          if (!insideSquare(x, y)) continue;
          ++in;
          lit += white(x, y);
        }
      }
      uint8_t* p = &out[(static_cast<size_t>(py) * side + px) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = in ? static_cast<uint8_t>((kBlue[c] * (in - lit) + 255 * lit) / in) : 0;
      p[3] = static_cast<uint8_t>((255 * in + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return out;
}

void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}
void put32be(std::string& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o += static_cast<char>((v >> s) & 0xFF);
}

// The icon-file form of a bitmap image: the header (its height counts the mask too), the colour
// rows from the bottom in blue, green, red, alpha, then the mask, whose bits the alpha makes moot.
std::string bitmapImage(const std::vector<uint8_t>& rgba, int side) {
  std::string o;
  put32(o, 40);
  put32(o, side);
  put32(o, side * 2);
  put16(o, 1);
  put16(o, 32);
  o.append(24, '\0');
  for (int y = side - 1; y >= 0; --y)
    for (int x = 0; x < side; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y) * side + x) * 4];
      o += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0]),
            static_cast<char>(p[3])};
    }
  o.append(static_cast<size_t>((side + 31) / 32 * 4) * side, '\0');
  return o;
}

// Deflate with the fixed codes, matching only runs that repeat the pixel before (distance 4):
// enough for a flat drawing.
class BitWriter {
 public:
  void bits(uint32_t v, int n) {  // least significant bit first
    for (int i = 0; i < n; ++i) {
      acc_ |= ((v >> i) & 1u) << fill_;
      if (++fill_ == 8) flush();
    }
  }
  void code(uint32_t c, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) bits((c >> i) & 1u, 1);
  }
  std::string done() {
    if (fill_) flush();
    return out_;
  }

 private:
  void flush() {
    out_ += static_cast<char>(acc_);
    acc_ = 0;
    fill_ = 0;
  }
  std::string out_;
  uint32_t acc_ = 0;
  int fill_ = 0;
};

void literalOrLength(BitWriter& w, int sym) {
  if (sym < 144)
    w.code(0x30 + sym, 8);
  else if (sym < 256)
    w.code(0x190 + sym - 144, 9);
  else if (sym < 280)
    w.code(sym - 256, 7);
  else
    w.code(0xC0 + sym - 280, 8);
}

void match(BitWriter& w, int len) {
  static constexpr std::array<int, 29> base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                               15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr std::array<int, 29> extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  int i = 28;
  while (base[i] > len) --i;
  literalOrLength(w, 257 + i);
  w.bits(len - base[i], extra[i]);
  w.code(3, 5);  // distance 4
}

std::string deflate(const std::string& in) {
  BitWriter w;
  w.bits(1, 1);  // the last block
  w.bits(1, 2);  // fixed codes
  for (size_t i = 0; i < in.size();) {
    size_t run = 0;
    while (i >= 4 && i + run < in.size() && run < 258 && in[i + run] == in[i + run - 4]) ++run;
    if (run >= 3) {
      match(w, static_cast<int>(run));
      i += run;
    } else {
      literalOrLength(w, static_cast<uint8_t>(in[i++]));
    }
  }
  literalOrLength(w, 256);
  return w.done();
}

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

uint32_t adler32(const std::string& s) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32be(png, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  put32be(png, crc32(body));
}

std::string pngImage(const std::vector<uint8_t>& rgba, int side) {
  std::string png("\x89PNG\r\n\x1A\n", 8), head, raw;
  put32be(head, side);
  put32be(head, side);
  head += {8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, no filter method extras, no interlace
  chunk(png, "IHDR", head);
  for (int y = 0; y < side; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<size_t>(y) * side * 4]), side * 4);
  }
  std::string z("\x78\x01", 2);
  z += deflate(raw);
  put32be(z, adler32(raw));
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sides = {16, 20, 24, 32, 40, 48, 64, 256};
  if (argc > 2) sides.clear();
  for (int i = 2; i < argc; ++i) sides.push_back(std::atoi(argv[i]));
  if (argc < 2 || std::any_of(sides.begin(), sides.end(), [](int s) { return s < 16 || s > 256; })) {
    std::fputs("usage: make-icon OUT.ico [SIDE...]\n", stderr);
    return 2;
  }
  std::vector<std::string> images;
  for (int side : sides)
    images.push_back(side == 256 ? pngImage(draw(side), side) : bitmapImage(draw(side), side));
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);  // icons
  put16(ico, static_cast<uint32_t>(sides.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * sides.size());
  for (size_t i = 0; i < sides.size(); ++i) {
    ico += static_cast<char>(sides[i] & 0xFF);  // 256 is written as 0
    ico += static_cast<char>(sides[i] & 0xFF);
    ico += '\0';  // no palette
    ico += '\0';
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico += img;
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f.write(ico.data(), static_cast<std::streamsize>(ico.size()));
  if (!f.flush()) {
    std::fprintf(stderr, "make-icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
