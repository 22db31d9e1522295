// The last POSIX error as an error_code (Linux files of the platform layer only).
#pragma once

#include <cerrno>
#include <system_error>

namespace platform {

inline std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace platform
