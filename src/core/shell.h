#pragma once

#include <QString>

namespace kvorbel {

// The desktop shell: opening addresses and files in their default applications, and the
// file manager's "Send To" folder.
class Shell {
public:
    virtual ~Shell() = default;
    // Opens an address in the default browser. The result is advisory; callers ignore it.
    virtual bool openUrl(const QString& url) = 0;
    // Opens a local file in its default application.
    virtual bool openFile(const QString& path) = 0;
    // The folder that file managers show as "Send To" (created when missing); empty when
    // there is none.
    virtual QString sendToFolder() = 0;
    // The Send To shortcut: a file at `path` that starts `executable` with the sent files.
    virtual bool createShortcut(const QString& path, const QString& executable) = 0;
    virtual bool fileExists(const QString& path) = 0;
    virtual bool deleteFile(const QString& path) = 0;
};

} // namespace kvorbel
