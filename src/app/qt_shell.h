#pragma once

#include "core/shell.h"

namespace kvorbel {

// The desktop shell on Linux: QDesktopServices for opening, the freedesktop "sendto" folder
// for the Send To shortcut, which is a desktop entry.
class QtShell final : public Shell {
public:
    bool openUrl(const QString& url) override;
    bool openFile(const QString& path) override;
    QString sendToFolder() override;
    bool createShortcut(const QString& path, const QString& executable) override;
    bool fileExists(const QString& path) override;
    bool deleteFile(const QString& path) override;
};

// The text of the Send To desktop entry that starts `executable` with the sent files.
QByteArray sendToDesktopEntry(const QString& executable);

} // namespace kvorbel
