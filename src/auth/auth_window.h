/*
 * Declares the sign-in widget, which holds three shared objects by reference, so they must outlive
 * it.
 */
#pragma once

#include <QWidget>

namespace kvorbel {

struct Environment;
struct ProgramState;
struct Forms;

class TForm2 : public QWidget {
    Q_OBJECT
public:
    TForm2(Environment& env, ProgramState& state, Forms& forms, QWidget* parent = nullptr);

private:
    Environment& env_;
    ProgramState& state_;
    Forms& forms_;
};

} // namespace kvorbel
