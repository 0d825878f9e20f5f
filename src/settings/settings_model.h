#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace kvorbel {

struct Environment;

// What the settings window's logic needs to know of one control.
struct ControlState {
    bool checked = false;
    bool enabled = true;
    QString text;
    QStringList items;
    int selectedIndex = -1; // -1: no item selected
};

// The settings window's controls as the logic sees them, with their states at creation.
struct SettingsControls {
    ControlState checkVersion;                            // check for a new version at start
    ControlState quickUpload;                             // quick upload through Send To
    ControlState sendTo;                                  // shortcut in the Send To menu
    ControlState convertBmp;                              // convert BMP to JPEG
    ControlState convertHeif;                             // convert HEIC, HEIF and AVIF to JPEG
    ControlState stripLocation;                           // send photos without where they were taken
    ControlState quickAlbum = {false, false, {}, {}, -1}; // quick-upload album, disabled at creation
    // What a run leaves on the clipboard: item i is ClipboardChoice i.
    ControlState clipboard;
};

// Enabling rules. They run whenever a box's check mark changes.
void applyQuickUploadRule(SettingsControls& c);
void applySendToRule(SettingsControls& c);

// Sets a box's check mark; the box's enabling rule runs only when the mark changes.
void setQuickUpload(SettingsControls& c, bool checked);
void setSendTo(SettingsControls& c, bool checked);

// Sets the combo box's text; its selection goes when the text is no longer the selected item.
void setComboText(ControlState& combo, const QString& text);

// The show-time load: the album box's items and selection, the stored options, and the
// shortcut's presence. `albumSelected` is -1 when the album box has no item selected.
void loadSettingsOnShow(SettingsControls& c, const QStringList& albumItems, int albumSelected,
                        const Environment& env);

// OK: writes FastAlbum, CheckVersion, ConvertToJPG, ConvertHeifToJPG, StripLocation and Clipboard in that
// order (a failed write throws and ends the steps there), then creates the shortcut when sendTo is checked or
// offers to delete an existing one otherwise. `owner` parents the question box.
void saveSettings(const SettingsControls& c, const Environment& env, QWidget* owner);

// Cancel: writes nothing; creates the shortcut when sendTo is checked.
void keepShortcut(const SettingsControls& c, const Environment& env);

// Writes (or replaces) the Send To entries to start the program's own executable.
void createSendToShortcut(const Environment& env);

} // namespace kvorbel
