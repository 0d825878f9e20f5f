#include "test_environment.h"

#include <QFile>

namespace kvorbel::test {

TestEnvironment::TestEnvironment(const QString& apiHost) {
    env.settings = BuildSettings::compiledIn();
    env.settings.apiHost = apiHost;
    env.settings.oauthHost = apiHost;
    const QString base = QStringLiteral("http://") + apiHost;
    env.settings.serviceSiteUrl = base + QStringLiteral("/my");
    env.settings.updateUrl = base + QStringLiteral("/lastversion.txt");
    env.settings.downloadPageUrl = base + QStringLiteral("/download");
    env.settings.homePageUrl = base + QStringLiteral("/");
    env.executablePath = dir() + QStringLiteral("kvorbel");
    // The environment points at members of this object, so it must not be used after the object is
    // gone.
    env.dialogs = &dialogs;
    env.shell = &shell;
    env.browserFactory = browsers.function();
    shell.sendTo = sendToDir.path();
}

void TestEnvironment::writeFile(const QString& name, const QByteArray& bytes) const {
    QFile f(dir() + name);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// A file that cannot be opened reads as empty, the same as one with no content.
QByteArray TestEnvironment::readFile(const QString& name) const {
    QFile f(dir() + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace kvorbel::test
