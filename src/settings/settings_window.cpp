#include "settings/settings_window.h"

#include "app/environment.h"
#include "app/forms.h"
#include "app/program_state.h"

namespace kvorbel {

TForm4::TForm4(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), forms_(forms) {
    forms_.Form4 = this;
    setWindowTitle(QStringLiteral("Настройки"));
}

} // namespace kvorbel
