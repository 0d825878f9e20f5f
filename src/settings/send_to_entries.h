#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kvorbel {

// One file manager's "Send To" entry: a file that starts the program with the selected files.
struct SendToEntry {
    QString path;       // absolute
    QByteArray content; // the whole file
    bool executable = false;
};

// The user's XDG data and configuration folders: $XDG_DATA_HOME and $XDG_CONFIG_HOME, or
// ~/.local/share and ~/.config when a variable is unset or not absolute.
struct UserFolders {
    QString dataHome;
    QString configHome;
};
UserFolders userFolders();

// The entries for every file manager the program knows, all named Rivazu.Veror:
// Thunar's sendto desktop entry, a Nautilus script, a Nemo action, a Dolphin service menu and
// a Caja script. Every one hands the program each selected file as one argument, whatever
// characters the program's path or the file names hold.
QList<SendToEntry> sendToEntries(const QString& executable, const UserFolders& folders);

// The texts of the entries, each starting `executable`.
QByteArray thunarSendToEntry(const QString& executable);
QByteArray dolphinServiceMenu(const QString& executable);
QByteArray nemoAction(const QString& executable);
// A shell script for the file managers that put the selection, one path a line, into the
// environment variable `selectionVariable` (Nautilus and Caja).
QByteArray selectionScript(const QString& executable, const char* selectionVariable);

// Writes every entry, making folders as needed; true when all were written.
bool writeSendToEntries(const QList<SendToEntry>& entries);
// Whether any of the entries is there.
bool anySendToEntryExists(const QList<SendToEntry>& entries);
// Removes every entry that is there; true when none is left.
bool removeSendToEntries(const QList<SendToEntry>& entries);

} // namespace kvorbel
