#pragma once

#include "core/shell.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace kvorbel::test {

// Records what would be opened; the Send To folder is a folder the test chooses, and
// shortcuts are written there as plain files naming the executable.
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
    QString sendToFolder() override { return sendTo; }
    bool createShortcut(const QString& path, const QString& executable) override {
        createdShortcuts << path;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(executable.toUtf8());
        return true;
    }
    bool fileExists(const QString& path) override { return QFileInfo::exists(path); }
    bool deleteFile(const QString& path) override {
        deletedFiles << path;
        return QFile::remove(path);
    }

    QString sendTo;
    QStringList openedUrls;
    QStringList openedFiles;
    QStringList createdShortcuts;
    QStringList deletedFiles;
};

} // namespace kvorbel::test
