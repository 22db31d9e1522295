// The local control routes' handlers: each reads its request, asks control or the updater, and
// writes the reply (tables with their keys in order, records in field order).
#pragma once

#include "control/control.hpp"
#include "control/update.hpp"
#include "http/request.hpp"

namespace control {

void handleStats(Control& control, http::Request& r, http::Response& w);
void handleConfig(Control& control, http::Request& r, http::Response& w);
void handleBrowse(Control& control, http::Request& r, http::Response& w);
void handlePickFolder(Control& control, http::Request& r, http::Response& w);
void handleOpenFolder(Control& control, http::Request& r, http::Response& w);
void handleQuit(Control& control, http::Request& r, http::Response& w);
void handleFirewall(Control& control, http::Request& r, http::Response& w);
void handleUpdate(Updater& updater, http::Request& r, http::Response& w);
void handleUpgrade(Updater& updater, http::Request& r, http::Response& w);

}  // namespace control
