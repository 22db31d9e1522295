// What the service needs of its own process: single instance, fatal messages, termination,
// console, heap and limits, host name, local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Keeps the heap from growing a pool per thread (memory one request frees is reused by the next
// on any thread), and large buffers out of it. Called once at start, before other threads.
void limitHeapPools();
// Gives memory the heap holds free back to the system (after a large request).
void releaseFreeMemory();
// Raises the soft limit of open files to the hard one; returns the limit now in force (0 when
// unknown).
int64_t raiseOpenFileLimit();
// Claims the per-user single-instance lock. Returns true when another copy already holds it;
// the lock is kept for the life of the process. A lock that cannot be created counts as free.
bool ensureSingleInstance();
// The single-copy lock's channel, for a later start to bring the running copy's window up: a
// named event beside the lock on Windows, a Unix socket beside the lock file (this user's alone)
// on Linux. In the copy that holds the lock, once it has a window: onAsk runs, on a thread of its
// own, each time a later start asks.
void listenForLaterStarts(std::function<void()> onAsk);
// In a later start: asks the copy that holds the lock to bring its window to the front, and lets
// it take the foreground. A copy still starting is given up to patience to begin listening.
// False when no copy listens (one without a window).
bool askRunningCopyToShow(std::chrono::milliseconds patience);
// Shows a fatal message to the user (standard error; the desktop layer may add a dialog).
void showFatal(const std::string& message);
// Installs the desktop layer's dialog for fatal messages (called on the showing thread).
void setFatalDialog(std::function<void(const std::string&)> dialog);
void setConsoleUTF8();
// A windowed program (Windows) has no console of its own. Where it has something to print (the
// flag list) or runs without a window, it takes the console it was started from, or else one of
// its own, so that Ctrl+C and closing the console stop it as they stop the Linux build. Standard
// handles the starter redirected stay as they are. Linux: nothing to do.
void useConsole();
// Whether someone reads standard error as it is written: a terminal, or the system's journal
// for a user service (Linux). Windows: false (the desktop copy has no console; nothing changes).
bool errorsWatched();
// The program's arguments in UTF-8, without the program name. Windows hands main() the ANSI code
// page's bytes (a Chinese folder name would arrive garbled), so there they come from the UTF-16
// command line instead.
std::vector<std::string> programArguments(int argc, char** argv);
// Resolved path of the running executable; empty on failure.
std::string executablePath();
long processId();
// Ends the process at once with the given status; nothing else is flushed or destroyed.
[[noreturn]] void exitNow(int status);
// Blocks the calling thread until SIGINT or SIGTERM arrives. Call blockTerminationSignals()
// on the main thread before any other thread starts so that no other thread receives them.
void blockTerminationSignals();
int waitForTerminationSignal();
std::string hostName();
std::string tempDir();
// Local broken-down time of a time_t.
std::tm localTime(std::time_t t);
// Offset of local time from UTC in seconds at the given instant.
long utcOffsetSeconds(std::time_t t);

}  // namespace platform
