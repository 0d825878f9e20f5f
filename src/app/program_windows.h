#pragma once

#include "app/main_window.h"
#include "auth/sign_in_window.h"
#include "core/program_state.h"
#include "history/history_window.h"
#include "links/links_window.h"
#include "settings/settings_window.h"

#include <memory>

namespace kvorbel {

struct Environment;

// The program's shared state and its windows, created in the program's order (main, sign-in,
// links, settings, then the upload history's) and destroyed in the reverse order. The
// environment must outlive them.
struct ProgramWindows {
    ProgramState state;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<SignInWindow> signIn;
    std::unique_ptr<LinksWindow> links;
    std::unique_ptr<SettingsWindow> settings;
    std::unique_ptr<HistoryWindow> history;

    MainWindow& create(Environment& env) {
        main = std::make_unique<MainWindow>(env, state);
        signIn = std::make_unique<SignInWindow>(env, state, *main);
        links = std::make_unique<LinksWindow>(env, state, *main);
        settings = std::make_unique<SettingsWindow>(env, *main);
        history = std::make_unique<HistoryWindow>(env, state);
        main->setWindows(signIn.get(), links.get(), settings.get(), history.get());
        links->setHistoryWindow(history.get());
        return *main;
    }
};

} // namespace kvorbel
