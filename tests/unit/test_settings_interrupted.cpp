// A settings write killed at any moment leaves config.ini whole: either the text before the
// write or the text after it, never a part of either.
#include "core/settings_store.h"
#include "test_outcome.h"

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

        // At least 40 rounds, and more until enough writes were cut midway: a run in which
        // every kill fell between two writes would prove nothing.
        constexpr int kRounds = 40;
        constexpr int kCutsWanted = 10;
        constexpr int kMaxRounds = 400;
        QRandomGenerator random(20261216);
        int cutMidway = 0;
        int round = 0;
        for (; round < kRounds || (cutMidway < kCutsWanted && round < kMaxRounds); ++round) {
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
            // The killed writer's temporary file is the only trace it may leave, and it is left
            // only when the kill came between its creation and the rename: a write cut midway.
            // It is removed, so that every round counts on its own.
            QDir folder(dir.path());
            QStringList left = folder.entryList(QDir::Files | QDir::Hidden);
            QVERIFY2(left.removeAll(QStringLiteral("config.ini")) == 1, qPrintable(left.join(u',')));
            QVERIFY2(left.size() <= 1, qPrintable(left.join(u',')));
            if (!left.isEmpty()) {
                ++cutMidway;
                QVERIFY(folder.remove(left.first()));
            }
        }
        qInfo("writes cut while a temporary file existed: %d of %d", cutMidway, round);
        QVERIFY2(cutMidway >= kCutsWanted,
                 qPrintable(QStringLiteral("only %1 of %2 kills cut a write").arg(cutMidway).arg(round)));
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestSettingsInterrupted)
#include "test_settings_interrupted.moc"
