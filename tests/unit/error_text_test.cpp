#include "platform/error_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ios>

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#include "platform/windows_text.hpp"
#endif

// The errors the file layer hands on, as the user reads them: the C library's text on Linux; on
// Windows the system's message table in the user's language (Chinese for a Chinese user, where
// the C library says "Permission denied"), without the trailing full stop the table has.
TEST(Process, ErrorTextsAreTheSystemsInTheUsersLanguage) {
  for (std::errc code : {std::errc::permission_denied, std::errc::no_such_file_or_directory,
                         std::errc::no_space_on_device, std::errc::not_a_directory}) {
    const std::error_code ec = std::make_error_code(code);
    const std::string text = platform::errorText(ec);
#ifdef _WIN32
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, ec.message()) << "the system's text, not the C library's";
    for (const char* end : {".", "。", "\n", "\r", " "}) {
      EXPECT_FALSE(text.ends_with(end)) << text;
    }
    if (PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE) {
      bool han = false;
      for (wchar_t c : platform::win::widen(text)) han = han || (c >= 0x4E00 && c <= 0x9FFF);
      EXPECT_TRUE(han) << "in Chinese: " << text;
    }
#else
    EXPECT_EQ(text, std::strerror(static_cast<int>(code)));
#endif
  }
  // Codes of other kinds keep their own text.
  const std::error_code other(5, std::iostream_category());
  EXPECT_EQ(platform::errorText(other), other.message());
}
