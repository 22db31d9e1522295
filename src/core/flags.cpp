// Single-dash flag parsing: "-name value", "-name=value", "--name" alike; a boolean alone is true.
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/config.hpp"

namespace core {
namespace {

struct FlagDef {
  const char* name;
  const char* kind;  // "string", "int", "" for boolean
  const char* help;
  std::string defText;
};

std::string usage(const std::vector<FlagDef>& defs) {
  std::string out = "Usage of quillsafe-server:\n";
  for (const auto& d : defs) {
    out += fmt::format("  -{}", d.name);
    if (*d.kind) out += fmt::format(" {}", d.kind);
    out += fmt::format("\n    \t{}", d.help);
    if (!d.defText.empty()) out += fmt::format(" (default {})", d.defText);
    out += "\n";
  }
  return out;
}

// The whole text must be a number that fits int64_t. "80x" is refused because p stops at the x,
// though out already holds 80 by then.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars accepts a leading minus but no plus, so a plus is stepped over first.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// Returns nullopt when start-up should go on, 0 after a help request and 2 on a fault; errText is
// filled in the last two cases. argv must begin after the program name, since index 0 is read as a
// flag. Flags are applied as they are met, so f may be partly changed when a later one fails.
std::optional<int> parseFlags(int argc, const char* const* argv, Flags& f, std::string& errText) {
  const std::vector<FlagDef> defs = {
      {"cfg", "string", "配置文件路径（网页上保存的设置也写回此文件；安装版默认在用户配置目录下）",
       "\"config.json\""},
      {"dir", "string", "备份保存目录（优先于配置文件）", ""},
      {"nobrowser", "", "启动时不自动打开浏览器（本服务从不打开浏览器，此参数仅为兼容保留）", ""},
      {"nogui", "", "不显示窗口和托盘图标，以无窗口方式运行（Ctrl+C 退出）", ""},
      {"port", "int", "HTTP 端口（优先于配置文件）", ""},
      {"tray", "", "启动时只显示托盘图标，不打开窗口（开机启动用）", ""},
  };
  auto fail = [&](const std::string& msg) {
    errText = msg + "\n" + usage(defs);
    return std::optional<int>(2);
  };
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    int dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view body = a.substr(static_cast<size_t>(dashes));
    // "---x" leaves "-x" and "-=5" leaves "=5"; both are refused here.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-dir=a=b" gives the value "a=b", and "-dir=" gives an empty
    // value, which still counts as given.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      errText = usage(defs);
      return 0;
    }
    if (name == "nobrowser" || name == "nogui" || name == "tray") {
      // A boolean takes a value only after '='. In "-nogui false" the flag becomes true and the
      // word "false" then ends the parsing.
      bool v = true;
      if (value && !parseBool(*value, v))
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      (name == "nogui" ? f.nogui : name == "tray" ? f.tray : f.nobrowser) = v;
      continue;
    }
    // Tested before a value is looked for, so an unknown flag in last place is reported as
    // undefined, not as lacking an argument. It also leaves port as the only name for the final
    // branch below.
    if (name != "cfg" && name != "dir" && name != "port")
      return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= argc) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-dir -nogui" sets dir to "-nogui".
      // Advancing i keeps it from being read again as a flag.
      value = argv[++i];
    }
    if (name == "cfg") {
      f.cfg = std::string(*value);
      f.cfgGiven = true;
    } else if (name == "dir") {
      f.dir = std::string(*value);
    } else if (!parseInt(*value, f.port)) {
      return fail(fmt::format("invalid value \"{}\" for flag -port: parse error", *value));
    }
  }
  return std::nullopt;
}

}  // namespace core
