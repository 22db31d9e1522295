// The one way out of the process: run the registered flushes, then end with the given status.
#pragma once

#include <functional>

namespace core {

// Registers work that must reach the disk before the process ends; returns a handle for removal.
int addExitFlush(std::function<void()> fn);
void removeExitFlush(int handle);
// Runs every registered flush once, then ends the process.
[[noreturn]] void exitProcess(int status);

}  // namespace core
