/*
 * Connects the settings form to the logic in the settings model. Each showing takes a snapshot of
 * the controls, lets loadSettingsOnShow() change it and writes it back; OK and Cancel pass a fresh
 * snapshot to the model and then hide the window. The controls are built once, before the first
 * showing or the first snapshot, whichever comes first. The button and toggle handlers run inside
 * guarded(), so an exception skips the rest of the handler's steps.
 */
#include "settings/settings_window.h"

#include "core/environment.h"
#include "core/error_guard.h"
#include "core/main_window_view.h"
#include "core/shell.h"
#include "service/service_clients.h"
#include "settings/update_check.h"
#include "settings/wrapping_check_box.h"
#include "ui_settings_window.h"

#include <QCheckBox>
#include <QComboBox>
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
    // If item 1 is "Cats" and the user edits the text to "Cat", currentIndex() is still 1, but the
    // texts differ and the result is -1.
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

} // namespace

// The environment and the main window are kept by reference and must outlive this window. The ui_
// object is created here without its widgets, so its control pointers must not be used before
// ensureControls() has run.
SettingsWindow::SettingsWindow(Environment& env, const MainWindowView& main, QWidget* parent)
    : QWidget(parent), env_(env), main_(main), ui_(std::make_unique<Ui::SettingsWindow>()),
      updateClient_(env.settings.apiHost) {
    // The client is set up once here, because checkForUpdate() clears its extra header lines and
    // sets the Accept value but leaves the user agent and redirect handling alone.
    updateClient_.setUserAgent(ServiceClients::kLibraryUserAgent);
    updateClient_.setHandleRedirects(false);
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // What the window system sees of the window before its first showing; the form sets the
    // same again.
    setWindowTitle(QStringLiteral("Настройки"));
    setFixedSize(296, 370);
}

// Defined here, where Ui::SettingsWindow is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
SettingsWindow::~SettingsWindow() = default;

// The controls must exist before the base call, since that call can deliver the show event, which
// loads values into them.
void SettingsWindow::setVisible(bool visible) {
    if (visible)
        ensureControls();
    QWidget::setVisible(visible);
}

void SettingsWindow::ensureControls() {
    if (built_)
        return;
    built_ = true;
    ui_->setupUi(this);
    // The layout is made for Tahoma; where it is missing, a condensed sans keeps the captions
    // within their boxes.
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"),
                      QStringLiteral("Liberation Sans Narrow")});
    // A size in pixels does not grow with the screen's DPI, which suits a window of fixed size.
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    // lineEdit() is null for a combo box that is not editable, so the form must keep this box
    // editable.
    ui_->quickAlbumBox->lineEdit()->setPlaceholderText(QStringLiteral("В альбом"));

    // The enabling rules follow the check marks, whether the user or the load changed them.
    connect(ui_->quickUploadBox, &QCheckBox::toggled, this, &SettingsWindow::quickUploadToggled);
    // Connected after setupUi(), so check marks set by the form itself do not run the rules.
    connect(ui_->sendToBox, &QCheckBox::toggled, this, &SettingsWindow::sendToToggled);
    connect(ui_->checkUpdateButton, &QPushButton::clicked, this, &SettingsWindow::checkForUpdateNow);
    connect(ui_->homePageButton, &QPushButton::clicked, this, &SettingsWindow::openHomePage);
    connect(ui_->okButton, &QPushButton::clicked, this, &SettingsWindow::save);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &SettingsWindow::cancel);
}

// Returns a copy: changes to it reach the widgets only through applyControlStates() or a handler
// that writes them back. The clipboard box's text and enabled state are not captured and keep
// their defaults; applyControlStates() does not write them either.
SettingsControls SettingsWindow::controlStates() {
    ensureControls();
    SettingsControls c;
    const auto box = [](const QCheckBox* b) {
        ControlState s;
        s.checked = b->isChecked();
        s.enabled = b->isEnabled();
        s.text = b->text();
        return s;
    };
    c.checkVersion = box(ui_->checkVersionBox);
    c.quickUpload = box(ui_->quickUploadBox);
    c.sendTo = box(ui_->sendToBox);
    c.convertBmp = box(ui_->convertBmpBox);
    c.convertHeif = box(ui_->convertHeifBox);
    c.stripLocation = box(ui_->stripLocationBox);
    c.quickAlbum.enabled = ui_->quickAlbumBox->isEnabled();
    c.quickAlbum.text = ui_->quickAlbumBox->currentText();
    c.quickAlbum.items = itemsOf(ui_->quickAlbumBox);
    c.quickAlbum.selectedIndex = selectedItem(ui_->quickAlbumBox);
    c.clipboard.items = itemsOf(ui_->clipboardBox);
    c.clipboard.selectedIndex = ui_->clipboardBox->currentIndex();
    return c;
}

void SettingsWindow::applyControlStates(const SettingsControls& c) {
    // Check marks first: their toggles run the enabling rules; the enabled states set after
    // them are the final word.
    ui_->checkVersionBox->setChecked(c.checkVersion.checked);
    ui_->quickUploadBox->setChecked(c.quickUpload.checked);
    ui_->sendToBox->setChecked(c.sendTo.checked);
    ui_->convertBmpBox->setChecked(c.convertBmp.checked);
    ui_->convertHeifBox->setChecked(c.convertHeif.checked);
    ui_->stripLocationBox->setChecked(c.stripLocation.checked);
    ui_->checkVersionBox->setEnabled(c.checkVersion.enabled);
    ui_->quickUploadBox->setEnabled(c.quickUpload.enabled);
    ui_->sendToBox->setEnabled(c.sendTo.enabled);
    ui_->convertBmpBox->setEnabled(c.convertBmp.enabled);
    ui_->convertHeifBox->setEnabled(c.convertHeif.enabled);
    ui_->stripLocationBox->setEnabled(c.stripLocation.enabled);
    ui_->quickAlbumBox->setEnabled(c.quickAlbum.enabled);

    // The list is refilled only when it differs.
    if (itemsOf(ui_->quickAlbumBox) != c.quickAlbum.items) {
        ui_->quickAlbumBox->clear();
        ui_->quickAlbumBox->addItems(c.quickAlbum.items);
    }
    // The index goes first, because selecting an item replaces the edit text and -1 clears it.
    // With index -1 and text "Cats", the reverse order would lose "Cats".
    ui_->quickAlbumBox->setCurrentIndex(c.quickAlbum.selectedIndex);
    ui_->quickAlbumBox->setEditText(c.quickAlbum.text);
    ui_->clipboardBox->setCurrentIndex(c.clipboard.selectedIndex);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system (a desktop switch), not from hidden to shown.
    if (event->spontaneous())
        return;
    // Centres the window once, so a place the user moves it to later is kept. On an available area
    // of 1920 by 1040 at the origin, the centre (959, 519) less the window's own (147, 184) gives
    // (812, 335).
    if (!centred_) {
        centred_ = true;
        if (const QScreen* s = screen())
            move(s->availableGeometry().center() - rect().center());
    }
    loadOnShow();
}

void SettingsWindow::loadOnShow() {
    guarded(env_, this, [this] {
        // The load starts from the current states because it leaves some of them alone, such as
        // the Send To mark when no entry exists. If it throws, nothing is applied and the controls
        // stay as they were.
        SettingsControls c = controlStates();
        loadSettingsOnShow(c, main_.albumTitles(), main_.selectedAlbum(), env_);
        applyControlStates(c);
    });
}

void SettingsWindow::quickUploadToggled() {
    guarded(env_, this, [this] {
        // Runs during applyControlStates() too, when some boxes still hold old values, so it
        // writes back just the state its rule sets.
        SettingsControls c = controlStates();
        kvorbel::applyQuickUploadRule(c);
        ui_->quickAlbumBox->setEnabled(c.quickAlbum.enabled);
    });
}

void SettingsWindow::sendToToggled() {
    guarded(env_, this, [this] {
        SettingsControls c = controlStates();
        kvorbel::applySendToRule(c);
        ui_->quickUploadBox->setEnabled(c.quickUpload.enabled);
        ui_->quickAlbumBox->setEnabled(c.quickAlbum.enabled);
    });
}

void SettingsWindow::openHomePage() {
    guarded(env_, this, [this] { env_.shell->openUrl(env_.settings.homePageUrl); });
}

void SettingsWindow::save() {
    guarded(env_, this, [this] {
        // A write that throws skips hide(), so the window stays open with the user's choices.
        // Declining to delete the entry still hides it.
        saveSettings(controlStates(), env_, this);
        hide();
    });
}

void SettingsWindow::cancel() {
    guarded(env_, this, [this] {
        // The ticks are not reset here; the next showing reloads the stored options over them.
        keepShortcut(controlStates(), env_);
        hide();
    });
}

void SettingsWindow::checkForUpdateNow() {
    guarded(env_, this, [this] {
        checkForUpdate(UpdateCheckMode::Manual, updateClient_, updateLines_, fileVersionText(env_.settings),
                       env_, this);
    });
}

} // namespace kvorbel
