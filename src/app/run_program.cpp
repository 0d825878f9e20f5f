#include "app/run_program.h"

#include "app/program_windows.h"
#include "app/termination_signal.h"
#include "core/environment.h"
#include "upload/staging_area.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace kvorbel {

int runProgram(Environment& env, bool closeOnSignals) {
    auto windows = std::make_unique<ProgramWindows>();
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        // Copies of photos that a run cut short by a crash left behind go at once, not at the
        // next upload.
        sweepLeftoverStaging(env.programDir());
        MainWindow& main = windows->create(env);
        if (closeOnSignals)
            closeOnTerminationSignal(&main);
        main.show();
    });
    return QCoreApplication::exec();
}

} // namespace kvorbel
