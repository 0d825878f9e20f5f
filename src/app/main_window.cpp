#include "app/main_window.h"

#include "app/environment.h"
#include "app/forms.h"
#include "app/program_state.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace kvorbel {

TForm1::TForm1(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), env_(env), state_(state), forms_(forms) {
    forms_.Form1 = this;
    setWindowTitle(QStringLiteral("Kvorbel"));
    Edit1 = new QLineEdit(this);
    ListBox1 = new QListWidget(this);
    Edit2 = new QComboBox(this);
    Edit2->setEditable(true);
    Button1 = new QPushButton(QStringLiteral("Открыть..."), this);
    Button2 = new QPushButton(QStringLiteral("Загрузить"), this);
    ProgressBar1 = new QProgressBar(this);
    Image1 = new QLabel(this);
    Image2 = new QLabel(this);
    Image3 = new QLabel(this);
    Label1 = new QLabel(QStringLiteral("В альбом:"), this);
    Label2 = new QLabel(QStringLiteral("авторизировать"), this);
    Label3 = new QLabel(QStringLiteral("Label3"), this);
    Label4 = new QLabel(QStringLiteral("настройки"), this);
    Timer1 = new QTimer(this);
}

QString TForm1::Get1FileVersion() const { return fileVersionText(env_.settings); }

void TForm1::LoadInfo() {}

void TForm1::Button2Click() {}

} // namespace kvorbel
