/*
 * Works on a plain copy of the control states rather than on the widgets. When the window is
 * shown, loadSettingsOnShow() fills that copy from the stored settings, the album list passed in
 * and the shell's answer about the Send To entry. On OK, saveSettings() turns the copy back into
 * setting texts and then deals with the entry. The rule functions derive enabled states from check
 * marks, for the load as well as for live toggles.
 */
#include "settings/settings_model.h"

#include "core/dialogs.h"
#include "core/environment.h"
#include "core/settings_store.h"
#include "core/shell.h"
#include "links/accepted_photos.h"

#include <algorithm>

namespace kvorbel {

namespace {

QString flagText(bool on) {
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

void applyQuickUploadRule(SettingsControls& c) {
    c.quickAlbum.enabled = c.quickUpload.checked;
}

// The album's enabled state is written both here and in applyQuickUploadRule(), so the rule that
// ran last decides it.
void applySendToRule(SettingsControls& c) {
    c.quickUpload.enabled = c.sendTo.checked;
    c.quickAlbum.enabled = c.sendTo.checked;
}

void setQuickUpload(SettingsControls& c, bool checked) {
    if (c.quickUpload.checked == checked)
        return;
    c.quickUpload.checked = checked;
    applyQuickUploadRule(c);
}

void setSendTo(SettingsControls& c, bool checked) {
    if (c.sendTo.checked == checked)
        return;
    c.sendTo.checked = checked;
    applySendToRule(c);
}

// The items are not searched for the text. With items Dogs and Cats and index 0, setting "Cats"
// gives index -1, although Cats is item 1; setting "Dogs" keeps index 0.
void setComboText(ControlState& combo, const QString& text) {
    combo.text = text;
    if (combo.selectedIndex >= 0 &&
        (combo.selectedIndex >= combo.items.size() || combo.items.at(combo.selectedIndex) != text))
        combo.selectedIndex = -1;
}

void loadSettingsOnShow(SettingsControls& c, const QStringList& albumItems, int albumSelected,
                        const Environment& env) {
    // The album box's items and selection; its typed text is not carried over.
    c.quickAlbum.items = albumItems;
    c.quickAlbum.selectedIndex = -1;
    if (albumSelected >= 0 && albumSelected < albumItems.size()) {
        c.quickAlbum.selectedIndex = albumSelected;
        c.quickAlbum.text = albumItems.at(albumSelected);
    }

    const QString programDir = env.programDir();
    const QString fastAlbum = readSetting(programDir, QStringLiteral("FastAlbum"), QString());
    if (!fastAlbum.isEmpty()) {
        setQuickUpload(c, true);
        // Set directly, because setQuickUpload() returns early when the mark already matches, as
        // on a second showing, and then no rule has touched the album.
        c.quickAlbum.enabled = true;
        setComboText(c.quickAlbum, fastAlbum);
    } else {
        setQuickUpload(c, false);
        c.quickAlbum.enabled = false;
    }

    c.checkVersion.checked =
        isOn(readSetting(programDir, QStringLiteral("CheckVersion"), QStringLiteral("false")));
    c.convertBmp.checked =
        isOn(readSetting(programDir, QStringLiteral("ConvertToJPG"), QStringLiteral("false")));
    // Unlike the two options above, this one and the next count as on when their key is missing.
    c.convertHeif.checked = isOn(readSetting(programDir, kConvertHeifKey, QStringLiteral("true")));
    c.stripLocation.checked = isOn(readSetting(programDir, kStripLocationKey, QStringLiteral("true")));
    // The enum value serves as the item index, so the form's items must keep the enum's order.
    c.clipboard.selectedIndex = static_cast<int>(
        clipboardChoiceOf(readSetting(programDir, QStringLiteral("Clipboard"), QStringLiteral("original"))));

    // A missing shortcut leaves the box as it was: the user's choice from an earlier showing.
    if (env.shell->sendToEntryExists())
        setSendTo(c, true);
}

void saveSettings(const SettingsControls& c, const Environment& env, QWidget* owner) {
    const QString programDir = env.programDir();
    // An empty album stands for quick upload being off: the load unticks the box when it reads
    // one.
    writeSetting(programDir, QStringLiteral("FastAlbum"),
                 c.quickUpload.checked ? c.quickAlbum.text : QString());
    writeSetting(programDir, QStringLiteral("CheckVersion"), flagText(c.checkVersion.checked));
    writeSetting(programDir, QStringLiteral("ConvertToJPG"), flagText(c.convertBmp.checked));
    writeSetting(programDir, kConvertHeifKey, flagText(c.convertHeif.checked));
    writeSetting(programDir, kStripLocationKey, flagText(c.stripLocation.checked));
    // No item chosen (-1) keeps the usual original link.
    const int clipboard = std::clamp(c.clipboard.selectedIndex, 0, static_cast<int>(ClipboardChoice::Codes));
    // The clamp above keeps this cast within the enum: -1 becomes 0, and an index past Codes
    // becomes Codes.
    writeSetting(programDir, QStringLiteral("Clipboard"),
                 clipboardSettingText(static_cast<ClipboardChoice>(clipboard)));

    if (c.sendTo.checked) {
        createSendToShortcut(env);
        return;
    }
    if (!env.shell->sendToEntryExists())
        return;
    if (env.dialogs->question(
            owner, QStringLiteral("Подтверждение удаления"),
            QStringLiteral("Вы действительно хотите удалить приложение в меню \"Отправить\"?")))
        env.shell->deleteSendToEntry();
}

void keepShortcut(const SettingsControls& c, const Environment& env) {
    if (c.sendTo.checked)
        createSendToShortcut(env);
}

void createSendToShortcut(const Environment& env) {
    // A failed save is not reported: the window hides as usual.
    env.shell->createSendToEntry(env.executablePath);
}

} // namespace kvorbel
