#pragma once

#include <QString>

namespace kvorbel {

// Values fixed when the program is built: endpoints, the OAuth client id and the version.
struct BuildSettings {
    QString apiHost;         // host[:port] of the photo API
    QString oauthHost;       // host[:port] of the OAuth authorization page
    QString clientId;        // 32 lowercase hexadecimal digits
    QString serviceSiteUrl;  // the user's personal page on the service's site
    QString updateUrl;       // the maker's update information file
    QString downloadPageUrl; // the maker's download page
    QString homePageUrl;     // the program's home page
    int versionMajor = 0;
    int versionMinor = 0;
    int versionRelease = 0;
    int versionBuild = 0;

    static BuildSettings compiledIn();
};

// "major.minor.release"; empty when the version is not set.
QString fileVersionText(const BuildSettings& settings);

// The sign-in page address. The bundled service on loopback speaks plain http.
QString authorizeUrl(const BuildSettings& settings);

// True when host[:port] names a loopback address.
bool isLoopbackHost(const QString& hostAndPort);

} // namespace kvorbel
