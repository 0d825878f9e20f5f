#pragma once

#include "core/shell.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace kvorbel::test {

// Records what would be opened. The Send To entry is one plain file naming the executable,
// in a folder the test chooses.
class FakeShell final : public Shell {
public:
    bool openUrl(const QString& url) override {
        openedUrls << url;
        return true;
    }
    bool openFile(const QString& path) override {
        openedFiles << path;
        return true;
    }
    bool sendToEntryExists() override { return QFileInfo::exists(entryPath()); }
    bool createSendToEntry(const QString& executable) override {
        createdShortcuts << executable;
        QFile f(entryPath());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(executable.toUtf8());
        return true;
    }
    bool deleteSendToEntry() override {
        deletedFiles << entryPath();
        return QFile::remove(entryPath());
    }

    QString entryPath() const { return sendTo + QStringLiteral("/Rivazu.Veror.desktop"); }

    QString sendTo;
    QStringList openedUrls;
    QStringList openedFiles;
    QStringList createdShortcuts; // the executables the entry was written for
    QStringList deletedFiles;
};

} // namespace kvorbel::test
