#include "core/build_settings.h"

#include "core/build_settings_values.h"

#include <QUrl>

namespace kvorbel {

BuildSettings BuildSettings::compiledIn() {
    BuildSettings s;
    s.apiHost = QStringLiteral(KVORBEL_API_HOST_VALUE);
    s.oauthHost = QStringLiteral(KVORBEL_OAUTH_HOST_VALUE);
    s.clientId = QStringLiteral(KVORBEL_CLIENT_ID_VALUE);
    s.serviceSiteUrl = QStringLiteral(KVORBEL_SERVICE_SITE_URL_VALUE);
    s.updateUrl = QStringLiteral(KVORBEL_UPDATE_URL_VALUE);
    s.downloadPageUrl = QStringLiteral(KVORBEL_DOWNLOAD_PAGE_URL_VALUE);
    s.homePageUrl = QStringLiteral(KVORBEL_HOME_PAGE_URL_VALUE);
    s.versionMajor = KVORBEL_VERSION_MAJOR;
    s.versionMinor = KVORBEL_VERSION_MINOR;
    s.versionRelease = KVORBEL_VERSION_PATCH;
    s.versionBuild = KVORBEL_VERSION_TWEAK;
    return s;
}

QString fileVersionText(const BuildSettings& settings) {
    if (settings.versionMajor <= 0 && settings.versionMinor <= 0 && settings.versionRelease <= 0)
        return {};
    return QString::number(settings.versionMajor) + QLatin1Char('.') +
           QString::number(settings.versionMinor) + QLatin1Char('.') +
           QString::number(settings.versionRelease);
}

bool isLoopbackHost(const QString& hostAndPort) {
    const QUrl url(QStringLiteral("http://") + hostAndPort + QLatin1Char('/'));
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    return host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1");
}

QString authorizeUrl(const BuildSettings& settings) {
    const QString scheme =
        isLoopbackHost(settings.oauthHost) ? QStringLiteral("http://") : QStringLiteral("https://");
    return scheme + settings.oauthHost + QStringLiteral("/authorize?response_type=token&client_id=") +
           settings.clientId;
}

} // namespace kvorbel
