#include "core/config.hpp"

#include <filesystem>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"

namespace core {

void decodeConfig(std::string_view text, config& c) {
  json j = parseWhole(text);
  if (j.is_discarded() || !j.is_object()) return;
  // Decoding stops at the first member of the wrong type, keeping what came before.
  (void)(readInt(j, "httpPort", c.HTTPPort) && readInt(j, "udpPort", c.UDPPort) &&
         readString(j, "saveDir", c.SaveDir) && readString(j, "naming", c.Naming));
}

std::string encodeConfig(const config& c) {
  ordered_json j;
  j["httpPort"] = c.HTTPPort;
  j["udpPort"] = c.UDPPort;
  j["saveDir"] = c.SaveDir;
  j["naming"] = c.Naming;
  return encodeIndented(j);
}

config loadConfig(const flags& f) {
  config c;
  if (auto text = platform::readFile(f.cfg)) decodeConfig(*text, c);
  if (c.Naming.empty()) c.Naming = "phone";
  if (!f.dir.empty()) c.SaveDir = f.dir;
  if (f.port != 0) c.HTTPPort = f.port;
  if (c.HTTPPort == 0) c.HTTPPort = 9420;
  if (c.UDPPort == 0) c.UDPPort = 9421;
  return c;
}

std::string resolveSaveDir(const std::string& raw, const std::string& exeDir) {
  if (raw.empty()) return resolveSaveDir("PhoneBackup", exeDir);
  std::filesystem::path p(raw);
  if (p.is_absolute()) return raw;
  std::filesystem::path base(exeDir.empty() ? "." : exeDir);
  return normalPath((base / p).string());
}

}  // namespace core
