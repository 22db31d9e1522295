// What the desktop tests under wine share: the screen as a person sees it, saved as a picture
// in the build tree (QS_SCREENSHOTS).
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace wtest {

// Waits up to limit for pred to hold, asking every 100 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       ::Sleep(100))
    if (pred()) return true;
  return pred();
}

// Where screenshots go; none when QS_SCREENSHOTS is unset.
inline std::optional<std::string> screenshotDir() {
  const char* dir = std::getenv("QS_SCREENSHOTS");
  if (!dir || !*dir) return std::nullopt;
  return std::string(dir);
}

// Saves the part r of the screen to QS_SCREENSHOTS/name.bmp (nothing without QS_SCREENSHOTS).
// Returns the share of its bytes that are not black (0 when nothing was saved): a window not
// drawn at all reads as black.
inline double saveScreen(const RECT& r, const std::string& name) {
  const auto dir = screenshotDir();
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (!dir || width <= 0 || height <= 0) return 0;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  HBITMAP bmp = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ was = ::SelectObject(mem, bmp);
  ::BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = width;
  bi.biHeight = height;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  const int stride = (width * 3 + 3) & ~3;
  std::string pixels(static_cast<size_t>(stride) * static_cast<size_t>(height), '\0');
  ::GetDIBits(mem, bmp, 0, static_cast<UINT>(height), pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi),
              DIB_RGB_COLORS);
  ::SelectObject(mem, was);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  std::filesystem::create_directories(*dir);
  std::ofstream out(*dir + "/" + name + ".bmp", std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi), sizeof bi);
  out << pixels;
  size_t lit = 0;
  for (char p : pixels) lit += static_cast<unsigned char>(p) != 0;
  return static_cast<double>(lit) / static_cast<double>(pixels.size());
}

inline RECT windowRect(HWND h) {
  RECT r{};
  ::GetWindowRect(h, &r);
  return r;
}

// The notification area's balloon, when one is on the screen (wine's taskbar draws it as a
// tooltip window of its own).
inline HWND balloonShown() {
  HWND found = nullptr;
  ::EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t cls[64] = {};
        ::GetClassNameW(h, cls, 64);
        if (std::wstring(cls) == TOOLTIPS_CLASSW && ::IsWindowVisible(h) &&
            (::GetWindowLongW(h, GWL_STYLE) & TTS_BALLOON)) {
          *reinterpret_cast<HWND*>(p) = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace wtest
