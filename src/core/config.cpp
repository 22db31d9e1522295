#include "core/config.hpp"

#include <filesystem>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"

namespace core {

void decodeConfig(std::string_view text, Config& c) {
  json j = parseWhole(text);
  if (j.is_discarded() || !j.is_object()) return;
  // Decoding stops at the first member of the wrong type, keeping what came before.
  (void)(readInt(j, "httpPort", c.httpPort) && readInt(j, "udpPort", c.udpPort) &&
         readString(j, "saveDir", c.saveDir) && readString(j, "naming", c.naming));
}

std::string encodeConfig(const Config& c) {
  ordered_json j;
  j["httpPort"] = c.httpPort;
  j["udpPort"] = c.udpPort;
  j["saveDir"] = c.saveDir;
  j["naming"] = c.naming;
  return encodeIndented(j);
}

Config loadConfig(const Flags& f) {
  Config c;
  if (auto text = platform::readFile(f.cfg)) decodeConfig(*text, c);
  if (c.naming.empty()) c.naming = "phone";
  if (!f.dir.empty()) c.saveDir = f.dir;
  if (f.port != 0) c.httpPort = f.port;
  if (c.httpPort == 0) c.httpPort = 9420;
  if (c.udpPort == 0) c.udpPort = 9421;
  return c;
}

std::string resolveSaveDir(const std::string& raw, const std::string& exeDir) {
  if (raw.empty()) return resolveSaveDir("PhoneBackup", exeDir);
  const std::filesystem::path p = fsPath(raw);
  if (p.is_absolute()) return raw;
  const std::filesystem::path base = fsPath(exeDir.empty() ? "." : exeDir);
  return normalPath(utf8Of(base / p));
}

}  // namespace core
