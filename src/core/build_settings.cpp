/*
 * Turns build-time macros into a settings value and derives the service's addresses from it.
 * withServer() strips the scheme from the given address, lets isPlainHostAndPort() vet what
 * remains, and only then asks isLoopbackHost() whether the scheme fits, since that function parses
 * its input as a URL and does not validate it. serviceBaseUrl() makes the same loopback decision
 * for the rebuilt page addresses and for authorizeUrl(), so withServer() stores its hosts without
 * a scheme.
 */
#include "core/build_settings.h"

#include "core/build_settings_values.h"

#include <QList>
#include <QStringView>
#include <QUrl>

#include <algorithm>
#include <array>
#include <optional>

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
    // Zero or less in all three parts means no version. versionBuild takes no part: 0.0.0 with
    // build 7 still yields an empty string, while 0.1.0 yields "0.1.0".
    if (settings.versionMajor <= 0 && settings.versionMinor <= 0 && settings.versionRelease <= 0)
        return {};
    return QString::number(settings.versionMajor) + QLatin1Char('.') +
           QString::number(settings.versionMinor) + QLatin1Char('.') +
           QString::number(settings.versionRelease);
}

namespace {

bool isAsciiDigits(QStringView text) {
    // all_of is true for an empty range, so emptiness is refused first.
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Four decimal numbers 0..255, without leading zeros (which some resolvers read as octal).
std::optional<std::array<int, 4>> ipv4Parts(QStringView host) {
    const QList<QStringView> parts = host.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<int, 4> values{};
    for (int i = 0; i < 4; ++i) {
        const QStringView part = parts[i];
        // The three-digit cap comes before toInt(), so the number cannot overflow: "256" reaches
        // the range check below and fails there, "0" passes, "01" does not.
        if (!isAsciiDigits(part) || part.size() > 3 || (part.size() > 1 && part.front() == u'0'))
            return std::nullopt;
        values[size_t(i)] = part.toInt();
        if (values[size_t(i)] > 255)
            return std::nullopt;
    }
    return values;
}

bool isHostNameLabel(QStringView label) {
    if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
        return false;
    return std::all_of(label.begin(), label.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
    });
}

bool isPlainHost(QStringView host) {
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QList<QStringView> labels = host.split(u'.');
    // A name made of numbers only is an IPv4 address or nothing.
    if (std::all_of(labels.begin(), labels.end(), isAsciiDigits))
        return ipv4Parts(host).has_value();
    return std::all_of(labels.begin(), labels.end(), isHostNameLabel);
}

} // namespace

bool isLoopbackHost(const QString& hostAndPort) {
    // QUrl splits off the port and the brackets: "[::1]:8080" gives the host "::1". Text it cannot
    // parse gives an empty host, hence false.
    const QUrl url(QStringLiteral("http://") + hostAndPort + QLatin1Char('/'));
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("::1"))
        return true;
    const std::optional<std::array<int, 4>> address = ipv4Parts(host);
    return address && (*address)[0] == 127;
}

bool isPlainHostAndPort(const QString& text) {
    // The first colon is the split point, so "[::1]:80" is refused: its port text would be
    // ":1]:80".
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return isPlainHost(text);
    const QStringView port = QStringView(text).mid(colon + 1);
    if (!isAsciiDigits(port) || port.size() > 5)
        return false;
    const int number = port.toInt();
    return number >= 1 && number <= 65535 && isPlainHost(QStringView(text).left(colon));
}

QString serviceBaseUrl(const QString& hostAndPort) {
    return (isLoopbackHost(hostAndPort) ? QStringLiteral("http://") : QStringLiteral("https://")) +
           hostAndPort;
}

BuildSettings withServer(const BuildSettings& settings, const QString& address) {
    // An address names its scheme, which must be the one the host gets anyway.
    QString server = address;
    // The slash goes while "://" still marks this as an address; a bare "host/" keeps its slash
    // and is refused below.
    if (server.endsWith(QLatin1Char('/')) && server.contains(QLatin1String("://")))
        server.chop(1);
    const bool https = server.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    const bool http = server.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
    if (https || http)
        server = server.mid(https ? 8 : 7);
    if (!isPlainHostAndPort(server) || (http && !isLoopbackHost(server)) || (https && isLoopbackHost(server)))
        return settings;
    const QString site = serviceBaseUrl(server);
    BuildSettings moved = settings;
    moved.apiHost = server;
    moved.oauthHost = server;
    moved.serviceSiteUrl = site + QStringLiteral("/my");
    moved.updateUrl = site + QStringLiteral("/lastversion.txt");
    moved.downloadPageUrl = site + QStringLiteral("/download");
    moved.homePageUrl = site + QStringLiteral("/");
    return moved;
}

QString authorizeUrl(const BuildSettings& settings) {
    return serviceBaseUrl(settings.oauthHost) + QStringLiteral("/authorize?response_type=token&client_id=") +
           settings.clientId;
}

} // namespace kvorbel
