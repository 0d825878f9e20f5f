#include "settings/settings_model.h"

#include "app/dialogs.h"
#include "app/environment.h"
#include "app/settings_store.h"
#include "app/shell.h"

namespace kvorbel {

namespace {

QString flagText(bool on) {
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QString SendToShortcutPath(const Environment& env) {
    const QString folder = env.shell->sendToFolder();
    // Without a Send To folder the name alone would land at the file-system root.
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + QString::fromUtf16(SendToShortcutName);
}

void CheckBox2Click(SettingsControls& c) {
    c.ComboBox1.enabled = c.CheckBox2.checked;
}

void CheckBox3Click(SettingsControls& c) {
    c.CheckBox2.enabled = c.CheckBox3.checked;
    c.ComboBox1.enabled = c.CheckBox3.checked;
}

void setCheckBox2(SettingsControls& c, bool checked) {
    if (c.CheckBox2.checked == checked)
        return;
    c.CheckBox2.checked = checked;
    CheckBox2Click(c);
}

void setCheckBox3(SettingsControls& c, bool checked) {
    if (c.CheckBox3.checked == checked)
        return;
    c.CheckBox3.checked = checked;
    CheckBox3Click(c);
}

void setComboText(ControlState& combo, const QString& text) {
    combo.text = text;
    if (combo.selectedIndex >= 0 &&
        (combo.selectedIndex >= combo.items.size() || combo.items.at(combo.selectedIndex) != text))
        combo.selectedIndex = -1;
}

void loadSettingsOnShow(SettingsControls& c, const QStringList& albumItems, int albumSelected,
                        const Environment& env) {
    // The album box's items and selection; its typed text is not carried over.
    c.ComboBox1.items = albumItems;
    c.ComboBox1.selectedIndex = -1;
    if (albumSelected >= 0 && albumSelected < albumItems.size()) {
        c.ComboBox1.selectedIndex = albumSelected;
        c.ComboBox1.text = albumItems.at(albumSelected);
    }

    const QString programDir = env.ProgramDir();
    const QString fastAlbum = readSetting(programDir, QStringLiteral("FastAlbum"), QString());
    if (!fastAlbum.isEmpty()) {
        setCheckBox2(c, true);
        c.ComboBox1.enabled = true;
        setComboText(c.ComboBox1, fastAlbum);
    } else {
        setCheckBox2(c, false);
        c.ComboBox1.enabled = false;
    }

    c.CheckBox1.checked =
        isOn(readSetting(programDir, QStringLiteral("CheckVersion"), QStringLiteral("false")));
    c.CheckBox4.checked =
        isOn(readSetting(programDir, QStringLiteral("ConvertToJPG"), QStringLiteral("false")));

    // A missing shortcut leaves the box as it was: the user's choice from an earlier showing.
    const QString shortcut = SendToShortcutPath(env);
    if (!shortcut.isEmpty() && env.shell->fileExists(shortcut))
        setCheckBox3(c, true);
}

void saveSettings(const SettingsControls& c, const Environment& env, QWidget* owner) {
    const QString programDir = env.ProgramDir();
    writeSetting(programDir, QStringLiteral("FastAlbum"), c.CheckBox2.checked ? c.ComboBox1.text : QString());
    writeSetting(programDir, QStringLiteral("CheckVersion"), flagText(c.CheckBox1.checked));
    writeSetting(programDir, QStringLiteral("ConvertToJPG"), flagText(c.CheckBox4.checked));

    if (c.CheckBox3.checked) {
        createSendToShortcut(env);
        return;
    }
    const QString shortcut = SendToShortcutPath(env);
    if (shortcut.isEmpty() || !env.shell->fileExists(shortcut))
        return;
    if (env.dialogs->question(
            owner, QStringLiteral("Подтверждение удаления"),
            QStringLiteral("Вы действительно хотите удалить приложение в меню \"Отправить\"?")))
        env.shell->deleteFile(shortcut);
}

void keepShortcut(const SettingsControls& c, const Environment& env) {
    if (c.CheckBox3.checked)
        createSendToShortcut(env);
}

void createSendToShortcut(const Environment& env) {
    const QString shortcut = SendToShortcutPath(env);
    if (shortcut.isEmpty())
        return;
    // A failed save is not reported: the window hides as usual.
    env.shell->createShortcut(shortcut, env.executablePath);
}

} // namespace kvorbel
