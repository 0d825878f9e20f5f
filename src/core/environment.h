#pragma once

#include "core/build_settings.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace kvorbel {

class AccountPrefetch;
class Dialogs;
class Shell;
class Browser;

// What the program takes from outside: build settings, where it runs from, its command
// line, and the desktop edges (boxes, shell, browser). main() builds the real one; tests
// build one with a temporary program directory and fakes.
struct Environment {
    BuildSettings settings;
    QString executablePath; // absolute path of the running executable
    QStringList arguments;  // command-line arguments after the program's own path
    Dialogs* dialogs = nullptr;
    Shell* shell = nullptr;
    std::function<std::unique_ptr<Browser>(QWidget* parent)> browserFactory;
    // The account as read while the windows were built, when the program started that way.
    AccountPrefetch* accountPrefetch = nullptr;

    // Where config.ini, token and lastversion.txt live, with a trailing '/', derived afresh on
    // every call: the executable's directory for a copy that is not installed, the user's
    // XDG configuration folder for an installed one (see settingsDirFor).
    QString programDir() const;
    // Where a converted photo is written for the time of its post (see cacheDirFor).
    QString cacheDir() const;
    // Where the upload history is kept (see dataDirFor).
    QString dataDir() const;
    // "Kvorbel": the caption of the program's boxes, whatever the executable is called.
    QString applicationTitle() const;
};

} // namespace kvorbel
