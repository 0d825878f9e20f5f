#pragma once

namespace kvorbel {

// Keeps the libraries' own chatter out of the terminal: every debug and informational line
// (among them the browser engine's graphics set-up and its sandbox notice), the browser
// engine's own log below fatal, and Qt's notice that the session has no runtime folder.
// Warnings about real failures still show. What the user set stays in force: QT_LOGGING_RULES
// overrides these rules, and a --log-level of their own in QTWEBENGINE_CHROMIUM_FLAGS is kept.
// Call before the application object exists.
void quietenLibraryLogging();

} // namespace kvorbel
