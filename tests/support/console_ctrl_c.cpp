// Presses Ctrl+C at another process's console, as a person at its window would: joins that
// console and sends the event to everything attached, ignoring it here. A process of its own for
// each press: wine delivers only the first event a process sends this way.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::FreeConsole();
  if (!::AttachConsole(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)))) return 1;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 1;
}
