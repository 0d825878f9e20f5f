#pragma once

#include "core/shell.h"

namespace kvorbel {

// The desktop shell on Linux: QDesktopServices for opening, and the Send To entries of the
// file managers in the user's XDG folders.
class QtShell final : public Shell {
public:
    bool openUrl(const QString& url) override;
    bool openFile(const QString& path) override;
    bool sendToEntryExists() override;
    bool createSendToEntry(const QString& executable) override;
    bool deleteSendToEntry() override;
};

} // namespace kvorbel
