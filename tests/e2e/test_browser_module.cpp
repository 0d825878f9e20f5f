#include "app/browser_loader.h"
#include "auth/browser_module.h"
#include "test_outcome.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace kvorbel;

namespace {

// QtWebEngine shares GL contexts with the application; this has to be set before the
// application object exists.
[[maybe_unused]] const bool contextsShared = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

constexpr int LoadTimeoutMs = 30000;

QString binary(const QString& name) {
    return QStringLiteral(KVORBEL_BINARY_DIR) + QLatin1Char('/') + name;
}

// The shared libraries this process has mapped.
bool engineMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    return maps.readAll().contains("libQt6WebEngineCore");
}

} // namespace

// The embedded browser is a module loaded on first use: the program as built does not need
// the browser engine to start, and the loader the program uses yields a working browser.
class TestBrowserModule : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void programStartsWithoutTheBrowserEngine() {
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), binary(QStringLiteral("kvorbel"))});
        QVERIFY(readelf.waitForFinished(30000));
        QCOMPARE(readelf.exitCode(), 0);
        QStringList needed;
        for (const QByteArray& line : readelf.readAllStandardOutput().split('\n'))
            if (line.contains("(NEEDED)"))
                needed << QString::fromUtf8(line.mid(line.indexOf('[') + 1).chopped(1));
        // The program does link the widgets; only the browser engine is left for later.
        QVERIFY2(needed.contains(QStringLiteral("libQt6Widgets.so.6")), qPrintable(needed.join(u' ')));
        for (const QString& library : needed)
            for (const char* engine : {"WebEngine", "Quick", "Qml"})
                QVERIFY2(!library.contains(QLatin1String(engine)), qPrintable(library));
    }

    void loaderYieldsAWorkingBrowser() {
        // Nothing in this executable links the engine either; the first factory call loads it.
        QVERIFY(!engineMapped());
        const auto factory = browserModuleFactory(binary(QLatin1String(BrowserModuleFileName)));
        QVERIFY(!engineMapped());

        QWidget window;
        window.resize(400, 300);
        std::unique_ptr<Browser> browser = factory(&window);
        QVERIFY(browser);
        QVERIFY(engineMapped());
        QVERIFY(browser->view());
        QCOMPARE(browser->view()->parentWidget(), &window);
        QVERIFY(browser->locationUrl().isEmpty());
        window.show();

        // The signal is the interface's, as the sign-in window connects to it.
        QSignalSpy errors(browser.get(), &Browser::navigateError);
        browser->navigate(QStringLiteral("data:text/html,<title>Module</title><p>page</p>"));
        QTRY_COMPARE_WITH_TIMEOUT(browser->locationName(), QStringLiteral("Module"), LoadTimeoutMs);
        QVERIFY(errors.isEmpty());

        // A second browser from the same factory, made after the module is in.
        std::unique_ptr<Browser> second = factory(&window);
        QVERIFY(second && second.get() != browser.get());
        second.reset();
        browser.reset();
    }

    // A build tree has the module beside the executable; a package puts it in
    // /usr/lib/kvorbel/ for /usr/bin/kvorbel.
    void modulePathBesideOrPrivateFolder_data() {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        const QString beside = QStringLiteral("bin/libkvorbel_browser.so");
        const QString installed = QStringLiteral("lib/kvorbel/libkvorbel_browser.so");
        QTest::newRow("build tree") << QStringList{beside} << beside;
        QTest::newRow("installed") << QStringList{installed} << installed;
        QTest::newRow("both: the copy beside wins") << QStringList{installed, beside} << beside;
        // Neither: the load fails naming the installed place.
        QTest::newRow("neither") << QStringList{} << installed;
    }
    void modulePathBesideOrPrivateFolder() {
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("bin")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("lib/kvorbel")));
        for (const QString& file : present) {
            QFile module(root.filePath(file));
            QVERIFY(module.open(QIODevice::WriteOnly));
        }
        QCOMPARE(browserModulePath(root.filePath(QStringLiteral("bin"))), root.filePath(expected));
    }

    void loaderFailureNamesTheModule_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing file") << binary(QStringLiteral("no-such-dir/libkvorbel_browser.so")) << false;
        // A real library without the entry point.
        QTest::newRow("no entry point")
            << QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Xml.so.6") << true;
    }
    void loaderFailureNamesTheModule() {
        QFETCH(QString, path);
        QFETCH(bool, exists);
        QCOMPARE(QFile::exists(path), exists);
        const auto factory = browserModuleFactory(path);
        QWidget window;
        // Every call fails alike: a failed load leaves nothing half set up.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                factory(&window);
                QFAIL("no exception");
            } catch (const std::runtime_error& e) {
                const QString message = QString::fromUtf8(e.what());
                QVERIFY2(
                    message.startsWith(QStringLiteral("Не удалось загрузить встроенный браузер из ") + path),
                    qPrintable(message));
            }
        }
        QVERIFY(window.children().isEmpty());
    }
};

KVORBEL_TEST_MAIN(TestBrowserModule)
#include "test_browser_module.moc"
