/*
 * Answers for the program's folder and title, each worked out from executablePath on every call.
 */
#include "app/environment.h"

#include "app/program_files.h"

namespace kvorbel {

QString Environment::ProgramDir() const {
    return programDirOf(executablePath);
}

QString Environment::applicationTitle() const {
    return applicationTitleOf(executablePath);
}

} // namespace kvorbel
