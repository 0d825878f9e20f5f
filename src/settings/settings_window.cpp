#include "settings/settings_window.h"

#include "app/environment.h"
#include "app/error_guard.h"
#include "app/forms.h"
#include "app/main_window.h"
#include "app/program_state.h"
#include "app/shell.h"
#include "service/service_clients.h"
#include "settings/update_check.h"
#include "settings/wrapping_check_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace kvorbel {

namespace {

// The selected item of a combo box, -1 when none. An editable box keeps pointing at an item
// after its text was edited away from it; that counts as no selection.
int selectedItem(const QComboBox* box) {
    const int index = box->currentIndex();
    if (index < 0 || (box->isEditable() && box->currentText() != box->itemText(index)))
        return -1;
    return index;
}

QStringList itemsOf(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

QPushButton* makeButton(const QString& caption, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

} // namespace

TForm4::TForm4(Environment& env, ProgramState& state, Forms& forms, QWidget* parent)
    : QWidget(parent), IdHTTP1(env.settings.ApiHost), env_(env), state_(state), forms_(forms) {
    forms_.Form4 = this;
    IdHTTP1.setUserAgent(ServiceClients::kLibraryUserAgent);
    IdHTTP1.setHandleRedirects(false);
    setWindowTitle(QStringLiteral("Настройки"));
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(296, 280);
    // The layout is made for Tahoma; where it is missing, a condensed sans keeps the captions
    // within their boxes.
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"),
                      QStringLiteral("Liberation Sans Narrow")});
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(8, 8, 281, 161);
    CheckBox1 = new WrappingCheckBox(QStringLiteral("Проверять наличие новой версии при запуске приложения"),
                                     GroupBox1);
    CheckBox1->setGeometry(16, 16, 193, 33);
    CheckBox3 = new QCheckBox(QStringLiteral("Ярлык в меню \"Отправить\""), GroupBox1);
    CheckBox3->setGeometry(16, 55, 233, 17);
    CheckBox2 = new QCheckBox(QStringLiteral("Быстрая загрузка через пункт \"Отправить\""), GroupBox1);
    CheckBox2->setGeometry(16, 79, 249, 17);
    CheckBox4 = new QCheckBox(QStringLiteral("Конвертировать BMP в JPG "), GroupBox1);
    CheckBox4->setGeometry(16, 129, 233, 17);

    // Belongs to the window, not the frame, and lies over the frame.
    ComboBox1 = new QComboBox(this);
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->lineEdit()->setPlaceholderText(QStringLiteral("В альбом"));
    ComboBox1->setGeometry(112, 110, 145, 21);
    ComboBox1->setEnabled(false);

    Button1 = makeButton(QStringLiteral("Проверить наличие новой версии"), this);
    Button1->setGeometry(6, 177, 281, 25);
    Button2 = makeButton(QStringLiteral("Перейти на сайт приложения"), this);
    Button2->setGeometry(6, 208, 281, 25);
    Button3 = makeButton(QStringLiteral("Ок"), this);
    Button3->setGeometry(127, 246, 75, 25);
    Button4 = makeButton(QStringLiteral("Отмена"), this);
    Button4->setGeometry(208, 246, 80, 25);

    // The check boxes first (in frame order), then the buttons, then the album box.
    setTabOrder(CheckBox1, CheckBox2);
    setTabOrder(CheckBox2, CheckBox3);
    setTabOrder(CheckBox3, CheckBox4);
    setTabOrder(CheckBox4, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);
    setTabOrder(Button3, Button4);
    setTabOrder(Button4, ComboBox1);

    // The enabling rules follow the check marks, whether the user or the load changed them.
    connect(CheckBox2, &QCheckBox::toggled, this, &TForm4::CheckBox2Click);
    connect(CheckBox3, &QCheckBox::toggled, this, &TForm4::CheckBox3Click);
    connect(Button1, &QPushButton::clicked, this, &TForm4::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm4::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm4::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm4::Button4Click);
}

SettingsControls TForm4::controlStates() const {
    SettingsControls c;
    const auto box = [](const QCheckBox* b) {
        ControlState s;
        s.checked = b->isChecked();
        s.enabled = b->isEnabled();
        s.text = b->text();
        return s;
    };
    c.CheckBox1 = box(CheckBox1);
    c.CheckBox2 = box(CheckBox2);
    c.CheckBox3 = box(CheckBox3);
    c.CheckBox4 = box(CheckBox4);
    c.ComboBox1.enabled = ComboBox1->isEnabled();
    c.ComboBox1.text = ComboBox1->currentText();
    c.ComboBox1.items = itemsOf(ComboBox1);
    c.ComboBox1.selectedIndex = selectedItem(ComboBox1);
    return c;
}

void TForm4::applyControlStates(const SettingsControls& c) {
    // Check marks first: their toggles run the enabling rules; the enabled states set after
    // them are the final word.
    CheckBox1->setChecked(c.CheckBox1.checked);
    CheckBox2->setChecked(c.CheckBox2.checked);
    CheckBox3->setChecked(c.CheckBox3.checked);
    CheckBox4->setChecked(c.CheckBox4.checked);
    CheckBox1->setEnabled(c.CheckBox1.enabled);
    CheckBox2->setEnabled(c.CheckBox2.enabled);
    CheckBox3->setEnabled(c.CheckBox3.enabled);
    CheckBox4->setEnabled(c.CheckBox4.enabled);
    ComboBox1->setEnabled(c.ComboBox1.enabled);

    if (itemsOf(ComboBox1) != c.ComboBox1.items) {
        ComboBox1->clear();
        ComboBox1->addItems(c.ComboBox1.items);
    }
    ComboBox1->setCurrentIndex(c.ComboBox1.selectedIndex);
    ComboBox1->setEditText(c.ComboBox1.text);
}

void TForm4::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system (a desktop switch), not from hidden to shown.
    if (event->spontaneous())
        return;
    if (!centred_) {
        centred_ = true;
        if (const QScreen* s = screen())
            move(s->availableGeometry().center() - rect().center());
    }
    FormShow();
}

void TForm4::FormShow() {
    guarded(env_, this, [this] {
        SettingsControls c = controlStates();
        QStringList albums;
        int selected = -1;
        if (forms_.Form1 && forms_.Form1->Edit2) {
            albums = itemsOf(forms_.Form1->Edit2);
            selected = selectedItem(forms_.Form1->Edit2);
        }
        loadSettingsOnShow(c, albums, selected, env_);
        applyControlStates(c);
    });
}

void TForm4::CheckBox2Click() {
    guarded(env_, this, [this] {
        SettingsControls c = controlStates();
        kvorbel::CheckBox2Click(c);
        ComboBox1->setEnabled(c.ComboBox1.enabled);
    });
}

void TForm4::CheckBox3Click() {
    guarded(env_, this, [this] {
        SettingsControls c = controlStates();
        kvorbel::CheckBox3Click(c);
        CheckBox2->setEnabled(c.CheckBox2.enabled);
        ComboBox1->setEnabled(c.ComboBox1.enabled);
    });
}

void TForm4::Button1Click() {
    guarded(env_, this, [this] { CheckForUpdateManual(); });
}

void TForm4::Button2Click() {
    guarded(env_, this, [this] { env_.shell->openUrl(env_.settings.HomePageUrl); });
}

void TForm4::Button3Click() {
    guarded(env_, this, [this] {
        saveSettings(controlStates(), env_, this);
        hide();
    });
}

void TForm4::Button4Click() {
    guarded(env_, this, [this] {
        keepShortcut(controlStates(), env_);
        hide();
    });
}

void TForm4::CheckForUpdateManual() {
    const QString ownVersion =
        forms_.Form1 ? forms_.Form1->Get1FileVersion() : fileVersionText(env_.settings);
    CheckForUpdate(UpdateCheckForm::Manual, IdHTTP1, Memo1, ownVersion, env_, this);
}

} // namespace kvorbel
