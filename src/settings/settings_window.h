#pragma once

#include "service/http_client.h"
#include "settings/settings_model.h"

#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QPushButton;
class QShowEvent;

namespace kvorbel {

struct Environment;
struct ProgramState;
struct Forms;

// The settings window: the three options of config.ini, the Send To shortcut, the home page
// and the manual update check. OK, Cancel and the close box hide it; it lives until the end.
class TForm4 : public QWidget {
    Q_OBJECT
public:
    TForm4(Environment& env, ProgramState& state, Forms& forms, QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* CheckBox1 = nullptr; // check for a new version at start
    QCheckBox* CheckBox2 = nullptr; // quick upload through Send To
    QCheckBox* CheckBox3 = nullptr; // shortcut in the Send To menu
    QCheckBox* CheckBox4 = nullptr; // convert BMP to JPEG
    QComboBox* ComboBox1 = nullptr; // quick-upload album
    QPushButton* Button1 = nullptr; // manual update check
    QPushButton* Button2 = nullptr; // home page
    QPushButton* Button3 = nullptr; // OK
    QPushButton* Button4 = nullptr; // Cancel
    QStringList Memo1;              // hidden line buffer of the update check
    HttpClient IdHTTP1;             // the update check's own client

    // The manual update check started from Button1.
    void CheckForUpdateManual();

    // The controls' current states as the window's logic sees them.
    SettingsControls controlStates() const;

public Q_SLOTS:
    void FormShow();
    void CheckBox2Click();
    void CheckBox3Click();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyControlStates(const SettingsControls& c);

    Environment& env_;
    ProgramState& state_;
    Forms& forms_;
    bool centred_ = false;
};

} // namespace kvorbel
