// Desktop services on Linux: the session's display, zenity/kdialog for the folder chooser, xdg-open.
#include <cstdlib>

#include "platform/desktop.hpp"
#include "platform/programs.hpp"

namespace platform {

void beep() {}

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display; either one with a value is enough.
  return (x && *x) || (w && *w);
}

std::optional<std::string> pickFolderDialog(const std::string& title) {
  if (!haveDisplay()) return std::nullopt;
  ProcessResult r;
  // zenity is preferred and kdialog is tried only when it is missing; a cancelled zenity does not
  // lead to a second dialog.
  if (!findProgram("zenity").empty()) {
    r = runProgram({"zenity", "--file-selection", "--directory", "--title=" + title});
  } else if (!findProgram("kdialog").empty()) {
    // The "." is the folder the dialog starts in, the process's current directory.
    r = runProgram({"kdialog", "--getexistingdirectory", ".", "--title", title});
  } else {
    return std::nullopt;
  }
  if (!r.started || r.exitCode != 0) return std::nullopt;
  std::string out = r.output;
  // The chooser prints the path followed by a line break, which must not become part of the name:
  // "/srv/music\n" becomes "/srv/music".
  auto nl = out.find('\n');
  if (nl != std::string::npos) out.resize(nl);
  if (out.empty()) return std::nullopt;
  return out;
}

void openFolder(const std::string& dir) { (void)startDetached({"xdg-open", dir}); }

void openControlPage(int port) {
  (void)startDetached({"xdg-open", "http://127.0.0.1:" + std::to_string(port) + "/"});
}

}  // namespace platform
