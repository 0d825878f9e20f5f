#include "core/environment.h"

#include "core/program_files.h"

namespace kvorbel {

QString Environment::programDir() const {
    return settingsDirFor(executablePath);
}

QString Environment::cacheDir() const {
    return cacheDirFor(executablePath);
}

QString Environment::dataDir() const {
    return dataDirFor(executablePath);
}

QString Environment::applicationTitle() const {
    // The program's own name, however its executable was renamed or packaged.
    return QStringLiteral("Kvorbel");
}

} // namespace kvorbel
