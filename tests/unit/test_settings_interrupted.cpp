// A settings write killed at any moment leaves config.ini whole: either the text before the
// write or the text after it, never a part of either.
#include "core/settings_store.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvorbel;

class TestSettingsInterrupted : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedWriterLeavesAWholeFile() {
        QTemporaryDir dir;
        const QString programDir = dir.path() + QLatin1Char('/');
        // A long value makes each write take long enough to be cut in the middle.
        const QString a = QString(200000, QLatin1Char('a'));
        const QString b = QString(150000, QLatin1Char('b'));
        const QString path = programDir + QStringLiteral("config.ini");
        auto fileBytes = [&path] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        writeSetting(programDir, QStringLiteral("LastAlbum"), b);
        writeSetting(programDir, QStringLiteral("CheckVersion"), QStringLiteral("true"));
        const QByteArray withB = fileBytes();
        writeSetting(programDir, QStringLiteral("LastAlbum"), a);
        const QByteArray withA = fileBytes();
        QVERIFY(withA.size() > 200000 && withB.size() > 150000);

        QRandomGenerator random(20261216);
        int cutMidway = 0;
        for (int round = 0; round < 40; ++round) {
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                for (int i = 0;; ++i)
                    writeSetting(programDir, QStringLiteral("LastAlbum"), i % 2 ? a : b);
            }
            usleep(static_cast<useconds_t>(random.bounded(200, 20000)));
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);

            const QByteArray bytes = fileBytes();
            QVERIFY2(bytes == withA || bytes == withB,
                     qPrintable(QStringLiteral("round %1: %2 bytes").arg(round).arg(bytes.size())));
            // Leftover temporary files are the only trace a killed writer may leave; count
            // rounds where one was left to show the writes were really cut midway.
            if (QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() > 1)
                ++cutMidway;
        }
        qInfo("writes cut while a temporary file existed: %d of 40", cutMidway);
    }
};

QTEST_GUILESS_MAIN(TestSettingsInterrupted)
#include "test_settings_interrupted.moc"
