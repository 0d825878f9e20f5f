#include "test_environment.h"

#include <QFile>

namespace kvorbel::test {

TestEnvironment::TestEnvironment(const QString& apiHost) {
    env.settings = BuildSettings::compiledIn();
    env.settings.ApiHost = apiHost;
    env.settings.OAuthHost = apiHost;
    const QString base = QStringLiteral("http://") + apiHost;
    env.settings.ServiceSiteUrl = base + QStringLiteral("/my");
    env.settings.UpdateUrl = base + QStringLiteral("/lastversion.txt");
    env.settings.DownloadPageUrl = base + QStringLiteral("/download");
    env.settings.HomePageUrl = base + QStringLiteral("/");
    env.executablePath = dir() + QStringLiteral("kvorbel");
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

QByteArray TestEnvironment::readFile(const QString& name) const {
    QFile f(dir() + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace kvorbel::test
