/*
 * Hands addresses and local files to the desktop's default handlers, and builds the Send To entry
 * list afresh on each call to look for, write or remove the entries.
 */
#include "app/qt_shell.h"

#include "settings/send_to_entries.h"

#include <QDesktopServices>
#include <QUrl>

namespace kvorbel {

bool QtShell::openUrl(const QString& url) {
    return QDesktopServices::openUrl(QUrl(url));
}

// fromLocalFile keeps a '#' or '%' in the path from being read as URL syntax.
bool QtShell::openFile(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool QtShell::sendToEntryExists() {
    // Where the entries lie does not depend on the program's path.
    return anySendToEntryExists(sendToEntries(QString(), userFolders()));
}

bool QtShell::createSendToEntry(const QString& executable) {
    return writeSendToEntries(sendToEntries(executable, userFolders()));
}

bool QtShell::deleteSendToEntry() {
    return removeSendToEntries(sendToEntries(QString(), userFolders()));
}

} // namespace kvorbel
