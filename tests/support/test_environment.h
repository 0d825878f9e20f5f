#pragma once

#include "core/environment.h"
#include "fake_browser.h"
#include "fake_shell.h"
#include "recording_dialogs.h"

#include <QTemporaryDir>

#include <memory>

namespace kvorbel::test {

// An Environment over a fresh temporary program directory, with recording boxes and a fake
// shell. `apiHost` points the endpoints at a local photo service when one is running.
class TestEnvironment {
public:
    explicit TestEnvironment(const QString& apiHost = QStringLiteral("127.0.0.1:9"));

    QString dir() const { return programDir.path() + QLatin1Char('/'); }
    // Writes a file into the program directory.
    void writeFile(const QString& name, const QByteArray& bytes) const;
    QByteArray readFile(const QString& name) const;

    QTemporaryDir programDir;
    QTemporaryDir sendToDir;
    RecordingDialogs dialogs;
    FakeShell shell;
    FakeBrowserFactory browsers; // the default browser factory: fake browsers
    Environment env;
};

} // namespace kvorbel::test
