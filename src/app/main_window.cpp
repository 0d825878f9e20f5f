#include "app/main_window.h"

#include "app/environment.h"
#include "app/forms.h"
#include "app/program_state.h"

namespace kvorbel {

TForm1::TForm1(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), forms_(forms) {
    forms_.Form1 = this;
    setWindowTitle(QStringLiteral("Kvorbel"));
}

} // namespace kvorbel
