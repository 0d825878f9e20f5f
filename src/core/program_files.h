#pragma once

#include <QString>

namespace kvorbel {

// The directory of the executable, with a trailing separator. Every file the program keeps
// lives directly inside it.
QString programDirOf(const QString& executablePath);

// The application title: the executable's file name up to its first dot, every character
// after the first in lower case.
QString applicationTitleOf(const QString& executablePath);

// The text of the general error report: a full stop is added when the text's last character
// comes after '.' in character order.
QString errorReportText(const QString& message);

} // namespace kvorbel
