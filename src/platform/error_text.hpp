// A system error as the user reads it: the system's own text in the user's language.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The text of an error for a message the user sees. Linux: the C library's text (strerror).
// Windows: the system's message table in the user's language (FormatMessageW; falls back to
// the system's default language), so a Chinese Windows says "拒绝访问" where strerror would say
// "Permission denied"; the portable codes the Windows files map their errors to are read back
// as the Windows error they stand for. No trailing full stop or line break. Codes of other
// categories keep their own message.
std::string errorText(const std::error_code& ec);

}  // namespace platform
