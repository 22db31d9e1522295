// Path text rules, in one place: a path's folder and last name, joining, trailing separators.
// What counts as a separator and as a root is the platform's (files.hpp); the rest is text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// path without separators at its end, its root left whole ("/" stays "/").
std::string trimTrailingSeparators(std::string path);
// path with "." and ".." resolved as text and no trailing separator; "." when nothing is left.
std::string normalPath(const std::string& path);
// The folder that holds path: the text before its last separator, normalised ("/" for "/home",
// "." for a bare name).
std::string parentOf(const std::string& path);
// The last name of path (all of it when there is no separator).
std::string_view baseName(std::string_view path);
// dir/name, normalised.
std::string joinPath(const std::string& dir, const std::string& name);
// The library's path of UTF-8 text, and back: a path built from a narrow string is taken in the
// system's code page on Windows, which garbles every name that is not plain ASCII.
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Of(const std::filesystem::path& p);
// dir + "/" + rel for a relative path already known to be clean (no normalising: hot paths).
std::string joinUnder(const std::string& dir, std::string_view rel);

}  // namespace core
