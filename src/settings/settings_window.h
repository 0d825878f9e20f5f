#pragma once

#include "service/http_client.h"
#include "settings/settings_model.h"

#include <QStringList>
#include <QWidget>

#include <memory>

class QShowEvent;

namespace Ui {
class SettingsWindow;
}

namespace kvorbel {

struct Environment;
class MainWindowView;

// The settings window: the three options of config.ini, the Send To shortcut, the home page
// and the manual update check. OK, Cancel and the close box hide it; it lives until the end.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    SettingsWindow(Environment& env, const MainWindowView& main, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The controls are built at the first showing; a program that never opens the settings
    // never builds them.
    void ensureControls();
    void setVisible(bool visible) override;

    // The controls' current states as the window's logic sees them.
    SettingsControls controlStates();

public Q_SLOTS:
    // What the buttons do: the manual update check, the home page, OK and Cancel.
    void checkForUpdateNow();
    void openHomePage();
    void save();
    void cancel();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadOnShow();
    void quickUploadToggled();
    void sendToToggled();
    void applyControlStates(const SettingsControls& c);

    Environment& env_;
    const MainWindowView& main_;
    std::unique_ptr<Ui::SettingsWindow> ui_;
    QStringList updateLines_; // hidden line buffer of the update check
    HttpClient updateClient_; // the update check's own client
    bool centred_ = false;
    bool built_ = false;
};

} // namespace kvorbel
