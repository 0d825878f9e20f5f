// The service addresses that a Server key moves, and the host names it accepts.
#include "core/build_settings.h"
#include "test_outcome.h"

#include <QtTest>

using namespace kvorbel;

namespace {

// Compiled-in values that no accepted server could produce, so a field left alone shows.
BuildSettings builtIn() {
    BuildSettings s;
    s.apiHost = QStringLiteral("api.built.in");
    // The port and the different name tell this host from apiHost, so a mix-up of the two shows in
    // a comparison.
    s.oauthHost = QStringLiteral("oauth.built.in:444");
    s.clientId = QStringLiteral("0123456789abcdef0123456789abcdef");
    s.serviceSiteUrl = QStringLiteral("https://site.built.in/my");
    s.updateUrl = QStringLiteral("https://maker.built.in/lastversion.txt");
    s.downloadPageUrl = QStringLiteral("https://maker.built.in/download");
    s.homePageUrl = QStringLiteral("https://maker.built.in/");
    // Four different numbers, so that swapped parts show: described() gives 1.2.3.4.
    s.versionMajor = 1;
    s.versionMinor = 2;
    s.versionRelease = 3;
    s.versionBuild = 4;
    return s;
}

// Every field, one per line, so a failed comparison shows which one differs.
QString described(const BuildSettings& s) {
    // One string is compared instead of the struct because QCOMPARE prints both strings when they
    // differ. A field added to BuildSettings must be added here too, or a change to it goes
    // unnoticed.
    return QStringList{s.apiHost,
                       s.oauthHost,
                       s.clientId,
                       s.serviceSiteUrl,
                       s.updateUrl,
                       s.downloadPageUrl,
                       s.homePageUrl,
                       QStringLiteral("%1.%2.%3.%4")
                           .arg(s.versionMajor)
                           .arg(s.versionMinor)
                           .arg(s.versionRelease)
                           .arg(s.versionBuild)}
        .join(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs each test slot once for every row of the slot with the same name plus _data. Each
// row that moves settings starts from a fresh builtIn(), so no row depends on another.
class TestBuildSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // `scheme` empty: the server is refused and the compiled-in values stay.
    void withServer_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("loopback address and port") << "127.0.0.1:41234"
                                                   << "http";
        QTest::newRow("other loopback address") << "127.5.6.7"
                                                << "http";
        QTest::newRow("localhost") << "localhost:8765"
                                   << "http";
        QTest::newRow("localhost in capitals") << "LocalHost"
                                               << "http";
        QTest::newRow("host name") << "photos.example.org"
                                   << "https";
        QTest::newRow("host name and port") << "photos.example.org:8443"
                                            << "https";
        QTest::newRow("single label") << "fotohost"
                                      << "https";
        QTest::newRow("hyphens inside labels") << "my-photos.ex-ample.org"
                                               << "https";
        // The scheme follows from the host alone. Port 80 does not turn this into http.
        QTest::newRow("other IPv4 address") << "192.0.2.10:80"
                                            << "https";
        // A bare test for the prefix "127." would take this name for loopback and give it plain
        // http.
        QTest::newRow("name that starts like loopback") << "127.example.org"
                                                        << "https";
        // This row and the next are the ends of the accepted range, 1 to 65535. The rows for port
        // 0 and port 65536 lie just outside it.
        QTest::newRow("highest port") << "example.org:65535"
                                      << "https";
        QTest::newRow("lowest port") << "example.org:1"
                                     << "https";

        // From here on the servers are refused, which the empty scheme marks.
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("port 0") << "example.org:0"
                                << "";
        QTest::newRow("port too high") << "example.org:65536"
                                       << "";
        // The value is 80 and within range, so a range check alone would let it through.
        QTest::newRow("port of six digits") << "example.org:000080"
                                            << "";
        // A number parser that takes a sign would read 80 here, so the characters have to be
        // checked as well as the value.
        QTest::newRow("signed port") << "example.org:+80"
                                     << "";
        QTest::newRow("empty port") << "example.org:"
                                    << "";
        QTest::newRow("port only") << ":8765"
                                   << "";
        QTest::newRow("two ports") << "example.org:80:81"
                                   << "";
        QTest::newRow("path") << "example.org/api"
                              << "";
        // In a URL the part before the @ is a user name, so this text is more than a host.
        QTest::newRow("user") << "me@example.org"
                              << "";
        QTest::newRow("query") << "example.org?x=1"
                               << "";
        QTest::newRow("blank inside") << "example .org"
                                      << "";
        QTest::newRow("underscore") << "photo_host.org"
                                    << "";
        QTest::newRow("non-ASCII letters") << "фото.рф"
                                           << "";
        // Refused as a server, although isLoopbackHost() does count this text as loopback, as the
        // loopback rows show.
        QTest::newRow("IPv6 in brackets") << "[::1]:8765"
                                          << "";
        QTest::newRow("empty label") << "example..org"
                                     << "";
        QTest::newRow("leading dot") << ".example.org"
                                     << "";
        QTest::newRow("trailing dot") << "example.org."
                                      << "";
        QTest::newRow("label starts with hyphen") << "-example.org"
                                                  << "";
        QTest::newRow("label ends with hyphen") << "example-.org"
                                                << "";
        // DNS allows at most 63 characters in a label, so this is one too many.
        QTest::newRow("label of 64 characters") << QString(64, QLatin1Char('a')) + ".org"
                                                << "";
        // Its characters would all be fine in a host name. A name made only of numbers has to be a
        // proper IPv4 address, and 256 does not fit in one part.
        QTest::newRow("IPv4 part above 255") << "127.0.0.256"
                                             << "";
        QTest::newRow("three numbers") << "127.0.1"
                                       << "";
        QTest::newRow("five numbers") << "127.0.0.1.1"
                                      << "";
        // Some address parsers read a leading zero as octal, so such a part can mean different
        // numbers to different programs.
        QTest::newRow("IPv4 with leading zero") << "127.0.0.01"
                                                << "";
        // A single label is fine when it is a name, as fotohost above, but not when it consists of
        // digits only.
        QTest::newRow("number alone") << "2130706433"
                                      << "";
    }
    void withServer() {
        QFETCH(QString, server);
        QFETCH(QString, scheme);
        // Starting from the compiled-in values covers both outcomes: a refused server must leave
        // all of them, and an accepted one must still leave the client id and the version.
        BuildSettings expected = builtIn();
        if (!scheme.isEmpty()) {
            const QString site = scheme + QStringLiteral("://") + server;
            expected.apiHost = server;
            expected.oauthHost = server;
            expected.serviceSiteUrl = site + QStringLiteral("/my");
            expected.updateUrl = site + QStringLiteral("/lastversion.txt");
            expected.downloadPageUrl = site + QStringLiteral("/download");
            expected.homePageUrl = site + QStringLiteral("/");
        }
        // The check and the move must agree: a server passes isPlainHostAndPort() exactly when
        // withServer() is expected to apply it.
        QCOMPARE(isPlainHostAndPort(server), !scheme.isEmpty());
        // The namespace is spelled out because inside this class the plain name withServer means
        // the test slot.
        QCOMPARE(described(kvorbel::withServer(builtIn(), server)), described(expected));
    }

    // Server= may also be written as an address, with the scheme its host gets anyway.
    void withServerAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("site"); // empty: refused, the compiled-in values stay
        QTest::newRow("https") << "https://photos.example.org"
                               << "https://photos.example.org";
        // The scheme may be in capitals, the port is kept and a single slash at the end is
        // dropped, which leaves photos.example.org:8443 as the host.
        QTest::newRow("https with port and slash") << "HTTPS://photos.example.org:8443/"
                                                   << "https://photos.example.org:8443";
        QTest::newRow("http on loopback") << "http://127.0.0.1:8765/"
                                          << "http://127.0.0.1:8765";
        // A scheme that does not fit the host is refused, not corrected to https. The next row is
        // the reverse case, https on loopback.
        QTest::newRow("http elsewhere") << "http://photos.example.org"
                                        << "";
        QTest::newRow("https on loopback") << "https://127.0.0.1:8765"
                                           << "";
        QTest::newRow("other scheme") << "ftp://photos.example.org"
                                      << "";
        QTest::newRow("path") << "https://photos.example.org/api"
                              << "";
        QTest::newRow("two slashes") << "https://photos.example.org//"
                                     << "";
        // The closing slash is accepted only after a scheme. A bare host must be written without
        // it.
        QTest::newRow("slash without scheme") << "photos.example.org/"
                                              << "";
    }
    void withServerAddress() {
        QFETCH(QString, address);
        QFETCH(QString, site);
        const BuildSettings moved = kvorbel::withServer(builtIn(), address);
        if (site.isEmpty()) {
            QCOMPARE(described(moved), described(builtIn()));
            return;
        }
        const QString host = site.mid(site.indexOf(QLatin1String("://")) + 3);
        QCOMPARE(moved.apiHost, host);
        QCOMPARE(moved.oauthHost, host);
        QCOMPARE(serviceBaseUrl(moved.apiHost), site);
        QCOMPARE(moved.serviceSiteUrl, site + QStringLiteral("/my"));
        QCOMPARE(authorizeUrl(moved),
                 site + QStringLiteral("/authorize?response_type=token&client_id=") + builtIn().clientId);
    }

    // The sign-in page follows the server, plain http only on loopback.
    void authorizeUrlFollowsServer_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("address");
        QTest::newRow("loopback") << "127.0.0.1:5000"
                                  << "http://127.0.0.1:5000/authorize?response_type=token&client_id=";
        QTest::newRow("remote") << "photos.example.org"
                                << "https://photos.example.org/authorize?response_type=token&client_id=";
        // Plain http is refused for a host that is not loopback, so nothing moves. The result also
        // shows that the page is built from oauthHost, port included, and not from apiHost.
        QTest::newRow("refused server keeps the built-in host")
            << "http://photos.example.org"
            << "https://oauth.built.in:444/authorize?response_type=token&client_id=";
    }
    void authorizeUrlFollowsServer() {
        QFETCH(QString, server);
        QFETCH(QString, address);
        // The rows stop at "client_id=" and the compiled-in id is added here, since a server does
        // not change it.
        QCOMPARE(authorizeUrl(kvorbel::withServer(builtIn(), server)), address + builtIn().clientId);
    }

    // isLoopbackHost() is tested on its own because it answers for more spellings than a server
    // may have, such as an IPv6 address in brackets.
    void loopback_data() {
        QTest::addColumn<QString>("hostAndPort");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.0.0.1 with port") << "127.0.0.1:8765" << true;
        QTest::newRow("end of the range") << "127.255.255.254" << true;
        QTest::newRow("localhost") << "localhost:1" << true;
        QTest::newRow("IPv6 loopback") << "[::1]:8765" << true;
        QTest::newRow("host name beginning with 127.") << "127.example.org" << false;
        // In the short form the last number fills the remaining bytes, so 127.1 means 127.0.0.1.
        QTest::newRow("short form of 127.0.0.1") << "127.1" << true;
        QTest::newRow("other address") << "128.0.0.1" << false;
        QTest::newRow("host name") << "example.org" << false;
        // The whole host has to be localhost. As the first label of a longer name it can lead to
        // any machine.
        QTest::newRow("localhost as a subdomain") << "localhost.example.org" << false;
    }
    void loopback() {
        QFETCH(QString, hostAndPort);
        QFETCH(bool, loopback);
        QCOMPARE(isLoopbackHost(hostAndPort), loopback);
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it.
KVORBEL_TEST_GUILESS_MAIN(TestBuildSettings)
#include "test_build_settings.moc"
