#include "links/links_window.h"

#include "app/environment.h"
#include "app/forms.h"
#include "app/program_state.h"

namespace kvorbel {

TForm3::TForm3(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), forms_(forms) {
    forms_.Form3 = this;
    setWindowTitle(QStringLiteral("Полученные ссылки"));
}

} // namespace kvorbel
