#include "core/settings_store.h"
#include "image_fixtures.h"
#include "program_copy.h"
#include "test_certificates.h"
#include "test_outcome.h"
#include "test_service.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

using namespace kvorbel;
using kvorbel::test::makeCertificate;

namespace {

QByteArray readWholeFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Joins two sockets: what one reads the other writes, and when one closes the other closes once
// it has written what it holds. What `a` sends is also appended to `fromA` when given. Each
// socket is deleted once closed.
void join(QTcpSocket* a, QTcpSocket* b, QByteArray* fromA = nullptr) {
    const auto pass = [](QTcpSocket* from, QTcpSocket* to, QByteArray* seen) {
        const auto forward = [from, to, seen] {
            if (!from->isReadable())
                return;
            const QByteArray bytes = from->readAll();
            if (seen != nullptr)
                seen->append(bytes);
            if (to->state() != QAbstractSocket::UnconnectedState)
                to->write(bytes);
        };
        QObject::connect(from, &QIODevice::readyRead, to, forward);
        QObject::connect(from, &QAbstractSocket::disconnected, to, [forward, to] {
            forward();
            to->disconnectFromHost();
        });
        QObject::connect(from, &QAbstractSocket::disconnected, from, &QObject::deleteLater);
    };
    pass(a, b, fromA);
    pass(b, a, nullptr);
    // Bytes that came before the two were joined.
    if (a->bytesAvailable() > 0)
        Q_EMIT a->readyRead();
    if (b->bytesAvailable() > 0)
        Q_EMIT b->readyRead();
}

QTcpSocket* connectToLoopback(QObject* parent, quint16 port) {
    auto* socket = new QTcpSocket(parent);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

// A loopback HTTP proxy that only opens tunnels to one host: it answers `CONNECT <authority>` by
// relaying bytes both ways to 127.0.0.1:<targetPort> (the name is resolved here, not by the
// client), and refuses every other request with 403. It notes every connection, every request
// line and every byte the clients sent it.
class TunnelProxy : public QTcpServer {
public:
    TunnelProxy() {
        setProxy(QNetworkProxy::NoProxy);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = nextPendingConnection())
                take(client);
        });
    }

    void tunnelTo(const QByteArray& authority, quint16 targetPort) {
        authority_ = authority;
        targetPort_ = targetPort;
    }
    int connections() const { return connections_; }
    const QList<QByteArray>& requestLines() const { return requestLines_; }
    const QByteArray& received() const { return received_; }

private:
    void take(QTcpSocket* client) {
        ++connections_;
        auto head = std::make_shared<QByteArray>();
        auto reading = std::make_shared<QMetaObject::Connection>();
        connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
        *reading = connect(client, &QIODevice::readyRead, this, [this, client, head, reading] {
            const QByteArray bytes = client->readAll();
            received_ += bytes;
            *head += bytes;
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            disconnect(*reading);
            const QByteArray line = head->left(head->indexOf("\r\n"));
            requestLines_ << line;
            const QList<QByteArray> words = line.split(' ');
            if (authority_.isEmpty() || words.size() != 3 || words[0] != "CONNECT" ||
                words[1] != authority_) {
                client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            const QByteArray early = head->mid(end + 4);
            QTcpSocket* target = connectToLoopback(this, targetPort_);
            connect(target, &QAbstractSocket::connected, client, [this, client, target, early] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                target->write(early);
                join(client, target, &received_);
            });
            connect(target, &QAbstractSocket::errorOccurred, client, [client, target] {
                if (target->state() != QAbstractSocket::ConnectedState) {
                    client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                    client->disconnectFromHost();
                }
            });
        });
    }

    QByteArray authority_;
    quint16 targetPort_ = 0;
    int connections_ = 0;
    QList<QByteArray> requestLines_;
    QByteArray received_;
};

// TLS in front of a plain http service on 127.0.0.1: each connection is decrypted with the given
// certificate and relayed to the service as it is.
class TlsFront : public QTcpServer {
public:
    TlsFront(QSslCertificate certificate, QSslKey key) {
        configuration_.setLocalCertificate(certificate);
        configuration_.setPrivateKey(key);
        setProxy(QNetworkProxy::NoProxy);
    }
    void relayTo(quint16 servicePort) { servicePort_ = servicePort; }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* client = new QSslSocket(this);
        if (!client->setSocketDescriptor(descriptor)) {
            delete client;
            return;
        }
        client->setSslConfiguration(configuration_);
        connect(client, &QSslSocket::encrypted, this,
                [this, client] { join(client, connectToLoopback(this, servicePort_)); });
        connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
        client->startServerEncryption();
    }

private:
    QSslConfiguration configuration_;
    quint16 servicePort_ = 0;
};

} // namespace

// The program as built, with proxy variables in its environment, uploads a photo from the command
// line: a photo host elsewhere is reached over https through a CONNECT tunnel of the proxy, so the
// proxy never sees a plain request nor the token; a host on loopback is reached directly, the
// proxy not even being connected to.
class TestProxy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void uploadThroughProxy_data() {
        QTest::addColumn<QString>("server");     // the Server key; %1 is the port the program is to reach
        QTest::addColumn<QStringList>("proxy");  // variables set to the proxy's address
        QTest::addColumn<QByteArray>("noProxy"); // the no_proxy variable, if not empty
        QTest::addColumn<bool>("tunnelled");     // the service is the https host behind the proxy

        const QString remote = QStringLiteral("https://photos.test:%1");
        QTest::newRow("https host through https_proxy")
            << remote << QStringList{QStringLiteral("https_proxy")} << QByteArray() << true;
        QTest::newRow("https host through all_proxy, no_proxy naming other hosts")
            << remote << QStringList{QStringLiteral("all_proxy")} << QByteArray("elsewhere.test,10.0.0.0/8")
            << true;
        QTest::newRow("loopback address, every proxy variable set")
            << QStringLiteral("127.0.0.1:%1")
            << QStringList{QStringLiteral("http_proxy"),  QStringLiteral("HTTP_PROXY"),
                           QStringLiteral("https_proxy"), QStringLiteral("HTTPS_PROXY"),
                           QStringLiteral("all_proxy"),   QStringLiteral("ALL_PROXY")}
            << QByteArray() << false;
        QTest::newRow("localhost through http_proxy and all_proxy")
            << QStringLiteral("localhost:%1")
            << QStringList{QStringLiteral("http_proxy"), QStringLiteral("all_proxy")} << QByteArray()
            << false;
        QTest::newRow("loopback address, no_proxy naming other hosts")
            << QStringLiteral("127.0.0.1:%1")
            << QStringList{QStringLiteral("http_proxy"), QStringLiteral("all_proxy")}
            << QByteArray("photos.test") << false;
    }

    void uploadThroughProxy() {
        QFETCH(QString, server);
        QFETCH(QStringList, proxy);
        QFETCH(QByteArray, noProxy);
        QFETCH(bool, tunnelled);

        QTemporaryDir programDir;
        QTemporaryDir files;
        QTemporaryDir certificates;
        QTemporaryDir runtime;
        QVERIFY(programDir.isValid() && files.isValid() && certificates.isValid() && runtime.isValid());

        TunnelProxy tunnelProxy;
        QVERIFY2(tunnelProxy.listen(QHostAddress::LocalHost), qPrintable(tunnelProxy.errorString()));

        // The https host: the test's own authority, a certificate it signed for photos.test, and
        // TLS in front of the service, which gives links to that address.
        std::unique_ptr<TlsFront> front;
        photoservice::TestService::Options options;
        if (tunnelled) {
            if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
                KVORBEL_SKIP(QStringLiteral("no openssl tool to make the certificates"));
            if (!QSslSocket::supportsSsl())
                KVORBEL_SKIP(QStringLiteral("Qt has no TLS backend for the https host"));
            const QString authority = certificates.filePath(QStringLiteral("authority"));
            QVERIFY(makeCertificate(certificates.path(), QStringLiteral("authority"),
                                    QStringLiteral("DNS:authority.test")));
            QVERIFY(makeCertificate(certificates.path(), QStringLiteral("photos"),
                                    QStringLiteral("DNS:photos.test"), authority));
            const QList<QSslCertificate> certificate =
                QSslCertificate::fromPath(certificates.filePath(QStringLiteral("photos.pem")));
            const QSslKey key(readWholeFile(certificates.filePath(QStringLiteral("photos.key"))), QSsl::Rsa);
            QCOMPARE(certificate.size(), 1);
            QVERIFY(!key.isNull());
            front = std::make_unique<TlsFront>(certificate.front(), key);
            QVERIFY2(front->listen(QHostAddress::LocalHost), qPrintable(front->errorString()));
            options.publicUrl = "https://photos.test:" + std::to_string(front->serverPort());
        }
        photoservice::TestService service(options);
        service.start();
        const std::string token = service.createAccount("traveller");
        quint16 reached = quint16(service.port());
        if (front) {
            front->relayTo(reached);
            reached = front->serverPort();
            tunnelProxy.tunnelTo("photos.test:" + QByteArray::number(reached), reached);
        }

        // The program in a folder of its own, signed in, pointed at that host and with a
        // quick-upload album ("Отпуск").
        const QString dir = programDir.path() + QLatin1Char('/');
        QVERIFY(testsupport::placeProgram(dir, QByteArray::fromStdString(token),
                                          "[Options]\r\nServer=" + server.arg(reached).toLatin1() +
                                              "\r\nFastAlbum=\xCE\xF2\xEF\xF3\xF1\xEA\r\n"));
        const QByteArray photo = QByteArray::fromStdString(fixtures::encodedImage(16, 12, "jpeg"));
        const QString photoPath = files.filePath(QStringLiteral("harbour.jpg"));
        QVERIFY(testsupport::writeWholeFile(photoPath, photo));

        // Only the row's variables name a proxy or certificates, whatever the test's own
        // environment holds.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"})
            environment.remove(QLatin1String(name));
        const QString proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(tunnelProxy.serverPort());
        for (const QString& name : proxy)
            environment.insert(name, proxyUrl);
        if (!noProxy.isEmpty())
            environment.insert(QStringLiteral("no_proxy"), QString::fromLatin1(noProxy));
        if (tunnelled)
            environment.insert(QStringLiteral("SSL_CERT_FILE"),
                               certificates.filePath(QStringLiteral("authority.pem")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A runtime folder of its own, so no program of another test takes this one's files.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());

        QProcess kvorbel;
        kvorbel.setProcessEnvironment(environment);
        kvorbel.setProcessChannelMode(QProcess::MergedChannels);
        kvorbel.start(dir + QStringLiteral("kvorbel"), {photoPath});
        QVERIFY2(kvorbel.waitForStarted(10000), qPrintable(kvorbel.errorString()));

        // The album is remembered once the photo has gone. The proxy and the TLS front run on
        // this thread's events, so the wait serves them. The limit only ends the wait for a
        // program that cannot upload (it then stays open with its error); a direct connection
        // made to the proxy ends it at once.
        const QString album = QStringLiteral("Отпуск");
        QDeadlineTimer deadline(30000);
        QString lastAlbum;
        while (!deadline.hasExpired() && kvorbel.state() == QProcess::Running &&
               (tunnelled || tunnelProxy.connections() == 0)) {
            lastAlbum = readSetting(dir, QStringLiteral("LastAlbum"), QString());
            if (!lastAlbum.isEmpty())
                break;
            QTest::qWait(50);
        }
        const bool stillRunning = kvorbel.state() == QProcess::Running;
        kvorbel.kill();
        kvorbel.waitForFinished(10000);
        const QByteArray printed = kvorbel.readAll();
        QVERIFY2(stillRunning, printed.constData());

        if (tunnelled) {
            // Only tunnels to the host, and nothing in clear: no request, no token.
            QVERIFY2(!tunnelProxy.requestLines().isEmpty(), "the program did not use the proxy");
            const QByteArray connect = "CONNECT photos.test:" + QByteArray::number(reached) + " HTTP/1.1";
            for (const QByteArray& line : tunnelProxy.requestLines())
                QCOMPARE(line, connect);
            QVERIFY(!tunnelProxy.received().contains(QByteArray::fromStdString(token)));
        } else {
            QCOMPARE(tunnelProxy.connections(), 0);
            QCOMPARE(tunnelProxy.requestLines(), QList<QByteArray>());
        }
        QCOMPARE(lastAlbum, album);
        const auto photos = service.photos("traveller", album.toStdString());
        QCOMPARE(photos.size(), size_t(1));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("harbour.jpg"));
        QCOMPARE(QByteArray::fromStdString(photos[0].bytes), photo);
    }
};

KVORBEL_TEST_MAIN(TestProxy)
#include "test_proxy.moc"
