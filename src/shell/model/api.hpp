// The desktop shell's way into the service: its JSON endpoints over loopback, each call bounded
// in time, and the readers that turn decoded values into text and numbers. The folder chooser
// is the one call the other way round (FolderPicker below).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace shell {

using json = core::json;

// Where the service listens and how long one call may take. A service that never answers
// costs the caller this long and no more.
struct Api {
  int port = 0;
  std::chrono::milliseconds limit{5000};
};

// The shell's folder chooser. /api/pick-folder asks the shell for it, and a dialog has to run
// on the UI thread, so the app hands the view a hook that installs the view's chooser where the
// endpoint looks (and a null one to take it back); the shell itself never calls the service's
// code.
using FolderPicker = std::function<std::optional<std::string>()>;
using InstallFolderPicker = std::function<void(FolderPicker)>;

// GET http://127.0.0.1:<port><path>. Fails on a transport error or a body that is not a JSON
// object; the HTTP status is not looked at, so the service's error objects come back as objects.
std::optional<json> apiGet(const Api& api, const std::string& path);
// POST with Content-Type application/json and body's JSON (an empty body when absent). Fails
// only on a transport error; a reply that does not decode to an object reads as {}.
std::optional<json> apiPost(const Api& api, const std::string& path,
                            const std::optional<json>& body = std::nullopt);

// The readers below take a member as core::member finds it (exact name, else ignoring case), as
// everywhere in the service.

// Text of a value: "" for absent or null, a string as it is, anything else in its generic form
// (numbers in the shortest text that reads back the same, true/false, compact JSON).
std::string toStr(const json* v);
// An integer as it is, a floating-point number truncated toward zero (clamped to the range),
// anything else 0.
int64_t toInt64(const json* v);
// True only for the JSON value true.
bool isTrue(const json* v);

}  // namespace shell
