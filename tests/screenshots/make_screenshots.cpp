// Takes the screenshots in docs/: the real windows, signed in to an in-process photo service,
// as a user sees them. Run it through scripts/screenshots, which gives it an X server.

#include "app/program_windows.h"
#include "auth/web_engine_browser.h"
#include "core/token_file.h"
#include "test_environment.h"
#include "test_service.h"
#include "window_controls.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace kvorbel;
using kvorbel::test::ui;

namespace {

// Lets the windows settle: events, paints, and the browser's own work.
void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The screen area under a window (and whatever lies on top of it, such as an open popup), grown
// to take in `popup` when it is given.
void shoot(QWidget& window, const QString& path, int extraHeight = 0, const QWidget* popup = nullptr) {
    settle(300);
    QRect area = window.geometry().adjusted(0, 0, 0, extraHeight);
    if (popup != nullptr)
        area = area.united(popup->geometry());
    const QPixmap shot = window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (!shot.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

QString photo(const QDir& dir, const QString& name, const QColor& sky) {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(sky);
    for (int y = 300; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            if (y > 300 + (x % 160) / 2)
                image.setPixelColor(x, y, QColor(0x3D, 0x8B, 0x3D));
    const QString path = dir.filePath(name);
    image.save(path, "JPEG", 90);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs"));

    // The links show the bundled service's usual address when that port is free.
    photoservice::TestService::Options options;
    options.port = 8765;
    auto service = std::make_unique<photoservice::TestService>(options);
    try {
        service->start();
    } catch (const std::runtime_error&) {
        service = std::make_unique<photoservice::TestService>();
        service->start();
    }
    const std::string token = service->createAccount("alice");
    for (const char* album : {"Отпуск 2026", "Дача", "Кошки"})
        service->addAlbum("alice", album);

    test::TestEnvironment t(QString::fromStdString(service->hostPort()));
    t.env.browserFactory = [](QWidget* parent) -> std::unique_ptr<Browser> {
        return std::make_unique<WebEngineBrowser>(parent);
    };
    writeTokenFile(t.env.programDir(), QString::fromStdString(token));
    QTemporaryDir files;
    const QDir photos(files.path());
    const QStringList several = {photo(photos, QStringLiteral("Море.jpg"), QColor(0x5A, 0xA9, 0xE6)),
                                 photo(photos, QStringLiteral("Горы.jpg"), QColor(0x7F, 0xC4, 0xF0)),
                                 photo(photos, QStringLiteral("Закат.jpg"), QColor(0xF2, 0x9C, 0x4E)),
                                 photo(photos, QStringLiteral("Лес.jpg"), QColor(0x9F, 0xD4, 0xF0)),
                                 photo(photos, QStringLiteral("Дом.jpg"), QColor(0x6F, 0xB7, 0xF2))};

    ProgramWindows windows;
    MainWindow& main = windows.create(t.env);
    main.move(0, 0);
    main.show();
    settle(500);

    // Signed in, with the account's albums in the open album box.
    ui(main).albumBox->showPopup();
    shoot(main, out.filePath(QStringLiteral("main-window-signed-in.png")));
    ui(main).albumBox->hidePopup();

    // The login's menu.
    QTest::mouseClick(ui(main).loginLabel, Qt::LeftButton);
    auto* accountMenu = main.findChild<QMenu*>(QStringLiteral("accountMenu"));
    shoot(main, out.filePath(QStringLiteral("main-window-account-menu.png")), 0, accountMenu);
    accountMenu->hide();

    t.dialogs.fileChoices.push_back({several.first()});
    main.openFiles();
    shoot(main, out.filePath(QStringLiteral("main-window-single.png")));

    main.upload();
    LinksWindow& links = *windows.links;
    links.move(0, 0);
    shoot(links, out.filePath(QStringLiteral("links-window-single.png")));
    links.hide();

    t.dialogs.fileChoices.push_back(several);
    main.openFiles();
    shoot(main, out.filePath(QStringLiteral("main-window-list.png")));

    main.upload();
    links.toggleSpoiler();
    links.move(0, 0);
    shoot(links, out.filePath(QStringLiteral("links-window-list.png")));
    links.toggleSpoiler();
    ui(links).codeKindBox->setCurrentIndex(1); // HTML
    shoot(links, out.filePath(QStringLiteral("links-window-html.png")));
    ui(links).codeKindBox->setCurrentIndex(0);
    links.hide();

    HistoryWindow& history = *windows.history;
    history.move(0, 0);
    history.open();
    settle(1500); // the previews come from the service
    shoot(history, out.filePath(QStringLiteral("history-window.png")));
    history.hide();

    SettingsWindow& settings = *windows.settings;
    settings.move(0, 0);
    settings.show();
    shoot(settings, out.filePath(QStringLiteral("settings-window.png")));
    settings.hide();

    SignInWindow& signIn = *windows.signIn;
    signIn.show();
    signIn.move(0, 0);
    settle(3000);
    shoot(signIn, out.filePath(QStringLiteral("sign-in-window.png")));
    signIn.hide();
    return 0;
}
