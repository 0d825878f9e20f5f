#pragma once

#include "core/dialogs.h"
#include "core/environment.h"
#include "core/failure_text.h"
#include "core/program_files.h"
#include "core/quitting.h"

#include <exception>
#include <utility>

class QWidget;

namespace kvorbel {

// Runs an event handler's body; an exception that escapes it becomes the general error
// report (captioned with the application title) and the program carries on. Qt never sees
// an exception. An exchange abandoned because the program is quitting is no error and is not
// reported.
template <typename Body> void guarded(const Environment& env, QWidget* owner, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const Quitting&) {
        // The program is ending; the event loop returns once the handlers have unwound.
    } catch (const Stopped&) {
        // The user stopped the exchange and has been asked already.
    } catch (const std::exception& e) {
        env.dialogs->errorReport(owner, env.applicationTitle(),
                                 errorReportText(failureText(e, env.settings.apiHost)));
    } catch (...) {
        env.dialogs->errorReport(owner, env.applicationTitle(),
                                 errorReportText(QStringLiteral("Unknown error")));
    }
}

} // namespace kvorbel
