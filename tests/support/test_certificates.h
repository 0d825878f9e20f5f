#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kvorbel::test {

// A certificate and its key, made with the openssl tool as `dir`/`stem`.pem and .key; `names` is
// its subjectAltName ("DNS:localhost,IP:127.0.0.1"). Self-signed, and then an authority too,
// unless `issuer` names the .pem and .key of one (without the extension) to sign it.
inline bool makeCertificate(const QString& dir, const QString& stem, const QString& names,
                            const QString& issuer = QString()) {
    QStringList arguments{QStringLiteral("req"),
                          QStringLiteral("-x509"),
                          QStringLiteral("-newkey"),
                          QStringLiteral("rsa:2048"),
                          QStringLiteral("-nodes"),
                          QStringLiteral("-days"),
                          QStringLiteral("2"),
                          QStringLiteral("-subj"),
                          QStringLiteral("/CN=kvorbel test ") + stem,
                          QStringLiteral("-addext"),
                          QStringLiteral("subjectAltName=") + names,
                          QStringLiteral("-keyout"),
                          dir + QLatin1Char('/') + stem + QStringLiteral(".key"),
                          QStringLiteral("-out"),
                          dir + QLatin1Char('/') + stem + QStringLiteral(".pem")};
    if (!issuer.isEmpty())
        arguments << QStringLiteral("-addext") << QStringLiteral("basicConstraints=critical,CA:FALSE")
                  << QStringLiteral("-CA") << issuer + QStringLiteral(".pem") << QStringLiteral("-CAkey")
                  << issuer + QStringLiteral(".key");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit &&
           openssl.exitCode() == 0;
}

} // namespace kvorbel::test
