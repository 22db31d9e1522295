/*
 * Swaps directory and manifest path in as one value, so a reader gets a matching pair.
 */
#include "core/shared.hpp"

#include "core/paths.hpp"

namespace core {

void Shared::setSaveDir(const std::string& dir) {
  auto p = std::make_shared<SavePaths>();
  p->saveDir = dir;
  p->manifestPath = joinUnder(dir, "manifest.json");
  paths_.store(std::move(p));
}

Config Shared::currentConfig() const {
  Config c = cfg;
  // cfg itself keeps its start-up directory.
  c.saveDir = paths()->saveDir;
  return c;
}

}  // namespace core
