#include "core/environment.h"

#include "core/program_files.h"

namespace kvorbel {

QString Environment::programDir() const {
    return programDirOf(executablePath);
}

QString Environment::applicationTitle() const {
    return applicationTitleOf(executablePath);
}

} // namespace kvorbel
