// How the desktop shell writes figures and status words, the same in every view.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

// Byte counts and durations as the window shows them.
// The window's own size form, not core::humanSize: MB with one decimal, KB whole (rounded down).
std::string fmtSize(int64_t n);
std::string fmtDuration(int64_t sec);
// Bytes per second as "x.y MB/s".
std::string fmtSpeed(int64_t bytesPerSecond);

// The marks that lead list rows and status words: pictures where the toolkit draws colour emoji
// (Qt), words where the system's controls would draw them as boxes or in one colour (Win32,
// whose browse list draws the system's folder and file icons instead).
struct Marks {
  const char *folder, *file;    // a folder or a file in the browse list
  const char *arriving, *done;  // a file on its way in, a file stored (the transfers list)
  const char *finished, *failed;
};
inline constexpr Marks kPictureMarks{"📁 ", "📄 ", "⟳ ", "✓ ", "✅ ", "❌ "};
inline constexpr Marks kTextMarks{"", "", "接收中  ", "已保存  ", "", ""};

// A request or job status word in the user's words; unknown words pass through.
std::string statusCN(const std::string &status, const Marks &marks = kPictureMarks);

}  // namespace shell
