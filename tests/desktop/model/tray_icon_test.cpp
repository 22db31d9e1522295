// The drawn icon: the file's bytes, chosen pixels and the row order.
#include "shell/model/tray_icon.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The four bytes (blue, green, red, alpha) of pixel (x, y), y counted from the top.
std::string pixel(const std::string& ico, int x, int y) {
  return ico.substr(62 + ((31 - y) * 32 + x) * 4, 4);
}

const std::string kBlue("\xF6\x7C\x2E\xFF", 4), kWhite("\xFF\xFF\xFF\xFF", 4), kClear(4, '\0');

}  // namespace

TEST(TrayIcon, FileBytes) {
  std::string ico = shell::trayIconBytes();
  ASSERT_EQ(ico.size(), 4286u);
  const unsigned char head[26] = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x20, 0x20, 0x00,
                                  0x00, 0x01, 0x00, 0x20, 0x00, 0xA8, 0x10, 0x00, 0x00,
                                  0x16, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};
  EXPECT_EQ(ico.substr(0, 26), std::string(reinterpret_cast<const char*>(head), 26));
  // Rest of the bitmap header: width 32, height 64, 1 plane, 32 bits, no compression, zeros.
  std::string header("\x20\0\0\0\x40\0\0\0\x01\0\x20\0", 12);
  header.append(24, '\0');
  EXPECT_EQ(ico.substr(26, 36), header);
  EXPECT_EQ(ico.substr(4158), std::string(128, '\0'));  // the mask
  EXPECT_EQ(ico, shell::trayIconBytes());

  struct Case {
    int x, y;
    const std::string& want;
  } cases[] = {{16, 4, kWhite}, {15, 4, kWhite},  {17, 4, kWhite},  {14, 4, kBlue},  {18, 4, kBlue},
               {16, 3, kBlue},  {0, 12, kBlue},   {31, 12, kWhite}, {0, 13, kWhite}, {13, 20, kWhite},
               {12, 20, kBlue}, {19, 20, kBlue},  {16, 23, kWhite}, {16, 24, kBlue}, {8, 25, kWhite},
               {7, 25, kBlue},  {23, 27, kWhite}, {24, 27, kBlue},  {8, 28, kBlue},  {0, 0, kClear},
               {31, 0, kClear}, {0, 31, kClear},  {31, 31, kClear}, {5, 0, kBlue},   {0, 5, kBlue}};
  for (const auto& c : cases) EXPECT_EQ(pixel(ico, c.x, c.y), c.want) << c.x << "," << c.y;
  // The pixel data opens with the bottom row: column 5 of row 31 is the 6th pixel stored.
  EXPECT_EQ(ico.substr(62 + 5 * 4, 4), kBlue);
  EXPECT_EQ(ico.substr(62, 4), pixel(ico, 0, 31));

  // The corners are cut alike, and only within 5 pixels of each corner.
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      bool cut = pixel(ico, x, y) == kClear;
      EXPECT_EQ(cut, pixel(ico, 31 - x, y) == kClear) << x << "," << y;
      EXPECT_EQ(cut, pixel(ico, x, 31 - y) == kClear) << x << "," << y;
      if (cut) {
        EXPECT_TRUE((x < 5 || x > 26) && (y < 5 || y > 26)) << x << "," << y;
      }
      EXPECT_TRUE(cut || pixel(ico, x, y) == kBlue || pixel(ico, x, y) == kWhite) << x << "," << y;
    }
  }
}
