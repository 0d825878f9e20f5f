#pragma once

#include "core/build_settings.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace kvorbel {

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

    // The executable's directory with a trailing '/', derived afresh on every call.
    QString programDir() const;
    // The executable's file name up to its first dot, the rest after the first in lower case.
    QString applicationTitle() const;
};

} // namespace kvorbel
