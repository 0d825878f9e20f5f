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

// True when host[:port] names a loopback address: localhost, an IPv4 address 127.x.x.x or
// [::1].
bool isLoopbackHost(const QString& hostAndPort);

// True for a plain host[:port]: a host name of letters, digits, hyphens and dots (labels of 1
// to 63 characters, no hyphen at either end) or an IPv4 address, then optionally ':' and a
// port from 1 to 65535. Nothing else: no scheme, user, path, brackets or blanks.
bool isPlainHostAndPort(const QString& text);

// "http://" + hostAndPort for a loopback host, "https://" + hostAndPort for any other: a token
// travels in the clear only where nobody can overhear it.
QString serviceBaseUrl(const QString& hostAndPort);

// `settings` with every address of the photo service moved to `server`: the API and sign-in
// hosts and the site's pages (the personal page, the update file, the download page, the home
// page), over plain http for a loopback server and https otherwise (serviceBaseUrl). `server`
// is a plain host[:port], or an address "https://host[:port]" ("http://" only for a loopback
// host), optionally with a closing '/'. An empty `server`, or anything else, changes nothing.
BuildSettings withServer(const BuildSettings& settings, const QString& server);

} // namespace kvorbel
