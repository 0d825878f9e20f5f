#pragma once

#include <QString>

namespace kvorbel {

// The directory of the executable, with a trailing separator. Every file the program keeps
// lives directly inside it.
QString programDirOf(const QString& executablePath);

// Whether a program at `executablePath` runs as an installed program: its folder lies under
// /usr/ or /opt/, or it is a folder the user cannot write. A build tree or a portable copy in a folder of
// the user's own is not installed.
bool isInstalledProgram(const QString& executablePath);

// Where the program keeps config.ini, token and lastversion.txt, with a trailing '/': beside
// the executable for a copy that is not installed, otherwise $XDG_CONFIG_HOME/kvorbel/
// (~/.config/kvorbel/ when the variable is unset or not absolute).
QString settingsDirFor(const QString& executablePath);

// Where an installed program writes what it makes for a moment (a converted photo):
// $XDG_CACHE_HOME/kvorbel/ (~/.cache/kvorbel/). Beside the executable otherwise.
QString cacheDirFor(const QString& executablePath);

// Where an installed program keeps what it must not lose (the upload history):
// $XDG_DATA_HOME/kvorbel/ (~/.local/share/kvorbel/). Beside the executable otherwise.
QString dataDirFor(const QString& executablePath);

// The text of the general error report: a full stop is added when the text's last character
// comes after '.' in character order.
QString errorReportText(const QString& message);

} // namespace kvorbel
