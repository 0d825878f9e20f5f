#pragma once

#include <QString>

namespace kvorbel {

// The desktop shell: opening addresses and files in their default applications, and the
// program's entry in the file managers' "Send To" menus.
class Shell {
public:
    virtual ~Shell() = default;
    // Opens an address in the default browser. The result is advisory; callers ignore it.
    virtual bool openUrl(const QString& url) = 0;
    // Opens a local file in its default application.
    virtual bool openFile(const QString& path) = 0;
    // The Send To entry, one for each file manager at once: whether any is there, writing
    // (or replacing) all of them to start `executable` with the sent files, removing all.
    virtual bool sendToEntryExists() = 0;
    virtual bool createSendToEntry(const QString& executable) = 0;
    virtual bool deleteSendToEntry() = 0;
};

} // namespace kvorbel
