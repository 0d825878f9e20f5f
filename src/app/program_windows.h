#pragma once

#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "auth/auth_window.h"
#include "links/links_window.h"
#include "settings/settings_window.h"

#include <memory>

namespace kvorbel {

struct Environment;

// The program's shared state and its four windows, created in the program's order (main,
// sign-in, links, settings) and destroyed in the reverse order. The environment must outlive
// them.
struct ProgramWindows {
    ProgramState state;
    Forms forms;
    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm3> form3;
    std::unique_ptr<TForm4> form4;

    TForm1& create(Environment& env) {
        form1 = std::make_unique<TForm1>(env, state, forms);
        form2 = std::make_unique<TForm2>(env, state, forms);
        form3 = std::make_unique<TForm3>(env, state, forms);
        form4 = std::make_unique<TForm4>(env, state, forms);
        return *form1;
    }
};

} // namespace kvorbel
