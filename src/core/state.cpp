/*
 * Publishes a new directory and its manifest path together through one atomic pointer store.
 */
#include "core/state.hpp"

#include "core/paths.hpp"

namespace core {

void SaveLocation::set(const std::string& dir) {
  auto p = std::make_shared<SavePaths>();
  p->saveDir = dir;
  p->manifestPath = joinUnder(dir, "manifest.json");
  paths_.store(std::move(p));
}

}  // namespace core
