#include "unprivileged_child.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <string>
#include <vector>

#include <fcntl.h>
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
    env.insert(QStringLiteral("PWD"), home.path());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("USER"), QStringLiteral("nobody"));
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        env.remove(QString::fromLatin1(variable));

    const QString function = QString::fromUtf8(QTest::currentTestFunction());
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const QString row = function + QLatin1Char(':') + tag;

    // The executable may lie in a folder nobody cannot enter (a clone under /root): it is opened
    // here, as root, and the child runs it from that descriptor once it has become nobody. What
    // the child execs is made ready before the fork.
    const int executable = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (executable < 0)
        return fail(QStringLiteral("cannot open this test's executable"));
    const auto closeExecutable = qScopeGuard([executable] { ::close(executable); });
    const std::vector<std::string> arguments{QCoreApplication::applicationFilePath().toStdString(),
                                             row.toStdString()};
    std::vector<std::string> variables;
    for (const QString& variable : env.toStringList())
        variables.push_back(variable.toStdString());
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& v : variables)
        envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);

    QProcess child;
    child.setWorkingDirectory(home.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setChildProcessModifier([uid, gid, executable, &argv, &envp] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::fexecve(executable, argv.data(), envp.data());
        ::_exit(127);
    });
    // QProcess's own exec never runs: the modifier has replaced the process or ended it.
    child.start(QCoreApplication::applicationFilePath(), {row});
    // Only bounds a hang: the row itself runs in seconds.
    if (!child.waitForFinished(300000)) {
        child.kill();
        child.waitForFinished();
        return fail(QStringLiteral("the row did not finish as nobody: ") +
                    QString::fromUtf8(child.readAll()));
    }
    const QString output = QString::fromUtf8(child.readAll());
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() >= 126)
        return fail(QStringLiteral("could not run the row as nobody (exit %1)").arg(child.exitCode()));
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return fail(QStringLiteral("the row failed as nobody (exit %1):\n").arg(child.exitCode()) + output);
    if (!output.contains(QStringLiteral("::%1(%2)").arg(function, tag)) ||
        !output.contains(QStringLiteral("PASS   : ")))
        return fail(QStringLiteral("the row did not run as nobody:\n") + output);
    return true;
}

} // namespace kvorbel::test
