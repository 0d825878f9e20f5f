#include "core/program_files.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <unistd.h>

namespace kvorbel {

QString programDirOf(const QString& executablePath) {
    const qsizetype slash = executablePath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral("./");
    return executablePath.left(slash + 1);
}

bool isInstalledProgram(const QString& executablePath) {
    const QString dir = programDirOf(executablePath);
    if (dir.startsWith(QLatin1String("/usr/")) || dir.startsWith(QLatin1String("/opt/")))
        return true;
    // A folder that is not there, or is no folder, is left for the writes to report.
    return ::access(QFile::encodeName(dir).constData(), W_OK) != 0 &&
           (errno == EACCES || errno == EPERM || errno == EROFS);
}

namespace {

// $variable/kvorbel/, or $HOME/fallback/kvorbel/ when the variable is unset or relative, as
// the XDG base directory rules say. The folder is made (0700) when missing.
QString xdgDir(const char* variable, const char* fallback) {
    QString base = qEnvironmentVariable(variable);
    if (!base.startsWith(QLatin1Char('/')))
        base = qEnvironmentVariable("HOME") + QLatin1Char('/') + QLatin1String(fallback);
    const QString dir = base + QStringLiteral("/kvorbel/");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

} // namespace

QString settingsDirFor(const QString& executablePath) {
    return isInstalledProgram(executablePath) ? xdgDir("XDG_CONFIG_HOME", ".config")
                                              : programDirOf(executablePath);
}

QString cacheDirFor(const QString& executablePath) {
    return isInstalledProgram(executablePath) ? xdgDir("XDG_CACHE_HOME", ".cache")
                                              : programDirOf(executablePath);
}

QString dataDirFor(const QString& executablePath) {
    return isInstalledProgram(executablePath) ? xdgDir("XDG_DATA_HOME", ".local/share")
                                              : programDirOf(executablePath);
}

QString errorReportText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

} // namespace kvorbel
