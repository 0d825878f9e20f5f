#include "unprivileged_child.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kvorbel::test {

bool rowRanAsUnprivilegedUser() {
    if (::geteuid() != 0)
        return false;
    const auto fail = [](const QString& why) {
        QTest::qFail(qPrintable(why), __FILE__, __LINE__);
        return true;
    };
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return fail(QStringLiteral("there is no user \"nobody\" to run the row as"));
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    // A home of its own, since nobody's is not there.
    QTemporaryDir home;
    if (!home.isValid() || ::chown(QFile::encodeName(home.path()).constData(), uid, gid) != 0)
        return fail(QStringLiteral("cannot make a home folder for nobody"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        env.remove(QString::fromLatin1(variable));

    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
    });
    const QString function = QString::fromUtf8(QTest::currentTestFunction());
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const QString row = function + QLatin1Char(':') + tag;
    child.start(QCoreApplication::applicationFilePath(), {row});
    // Only bounds a hang: the row itself runs in seconds.
    if (!child.waitForFinished(300000)) {
        child.kill();
        child.waitForFinished();
        return fail(QStringLiteral("the row did not finish as nobody: ") +
                    QString::fromUtf8(child.readAll()));
    }
    const QString output = QString::fromUtf8(child.readAll());
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return fail(QStringLiteral("the row failed as nobody (exit %1):\n").arg(child.exitCode()) + output);
    if (!output.contains(QStringLiteral("::%1(%2)").arg(function, tag)) ||
        !output.contains(QStringLiteral("PASS   : ")))
        return fail(QStringLiteral("the row did not run as nobody:\n") + output);
    return true;
}

} // namespace kvorbel::test
