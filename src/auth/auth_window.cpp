#include "auth/auth_window.h"

#include "app/environment.h"
#include "app/forms.h"
#include "app/program_state.h"

namespace kvorbel {

TForm2::TForm2(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), forms_(forms) {
    forms_.Form2 = this;
    setWindowTitle(QStringLiteral("Авторизация"));
}

} // namespace kvorbel
