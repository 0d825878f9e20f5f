/*
 * Drives the upload history window against a real history file and a photo host started on
 * loopback, and checks the rows shown, the dialogs, the clipboard, the stored entries and what the
 * host still serves. Entries are either made up by photo(), with links to a port where nothing
 * listens, or come from upload(), which puts a real photo on the host. A test stores them with
 * fill() before window->open(), queues the answers to the coming questions in test->dialogs,
 * clicks, and then compares. The window shares state with the test, so the token it works with can
 * be changed between its construction and a click.
 */
#include "core/program_state.h"
#include "history/history_list.h"
#include "history/history_window.h"
#include "history/upload_history.h"
#include "links/link_codes.h"
#include "service/account.h"
#include "service/albums.h"
#include "service/http_client.h"
#include "service/http_errors.h"
#include "service/photo_upload.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"
#include "window_controls.h"

#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// A photo of `run` with a link for every size, on a host where nothing listens.
HistoryEntry photo(const QString& run, const QString& name, const QString& album, qint64 msecs) {
    HistoryEntry entry;
    entry.run = run;
    entry.time = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    entry.fileName = name;
    entry.album = album;
    // The name goes into the links unescaped, so cat%2.png gives a link with a bare percent sign
    // in it.
    const QString base = QStringLiteral("http://127.0.0.1:9/get/") + name;
    entry.links.page = QStringLiteral("http://127.0.0.1:9/users/u/view/") + name + QLatin1Char('/');
    entry.links.edit = QStringLiteral("http://127.0.0.1:9/api/users/u/photo/") + name + QLatin1Char('/');
    for (const char* size : {"XXXS", "XXS", "M", "XL", "orig"})
        entry.links.renditions.append({QLatin1String(size), base + QLatin1Char('/') + QLatin1String(size)});
    return entry;
}

// Three runs, added oldest first: two photos, then three, then one.
const QList<HistoryEntry>& threeRuns() {
    // Tests address these entries by position (0 is море.jpg, 3 is cat%2.png, 5 is дом.jpg), so
    // inserting or reordering entries breaks their expectations.
    static const QList<HistoryEntry> entries{
        photo(QStringLiteral("run-a"), QStringLiteral("море.jpg"), QStringLiteral("Отпуск"),
              1'700'000'000'000),
        photo(QStringLiteral("run-a"), QStringLiteral("горы.jpg"), QStringLiteral("Отпуск"),
              1'700'000'001'000),
        photo(QStringLiteral("run-b"), QStringLiteral("cat_1.png"), QStringLiteral("Кошки"),
              1'700'100'000'000),
        photo(QStringLiteral("run-b"), QStringLiteral("cat%2.png"), QStringLiteral("Кошки"),
              1'700'100'002'000),
        photo(QStringLiteral("run-b"), QStringLiteral("dog.jpg"), QStringLiteral("Разное"),
              1'700'100'003'000),
        photo(QStringLiteral("run-c"), QStringLiteral("дом.jpg"), QStringLiteral("С компа"),
              1'700'200'000'000),
    };
    return entries;
}

// What the list shows, one line per row: a run's header, then "  file | album" for each photo.
QStringList shownLines(const QTreeView& view) {
    const QAbstractItemModel& model = *view.model();
    QStringList lines;
    for (int run = 0; run < model.rowCount(); ++run) {
        // The model is a two-level tree: runs at the top, and under each its photos with the file
        // name in column 0 and the album in column 1.
        const QModelIndex header = model.index(run, 0);
        lines << header.data().toString();
        for (int row = 0; row < model.rowCount(header); ++row)
            lines << QStringLiteral("  %1 | %2")
                         .arg(model.index(row, 0, header).data().toString(),
                              model.index(row, 1, header).data().toString());
    }
    return lines;
}

// The time is that of the run's first photo, in local time and cut to the minute. The seconds
// between photos of one run do not show: run-b starts on a whole minute and its last photo comes 3
// s later, so either time gives the same header.
QString runHeader(qint64 startedMsecs, int photos) {
    return QStringLiteral("Загрузка %1 — %2 фото")
        .arg(QDateTime::fromMSecsSinceEpoch(startedMsecs, Qt::UTC)
                 .toLocalTime()
                 .toString(QStringLiteral("dd.MM.yyyy HH:mm")))
        .arg(photos);
}

// Selects the photos at these (run, row) places, as a user does with Ctrl held.
void choose(QTreeView& view, const QList<QPair<int, int>>& places) {
    view.selectionModel()->clearSelection();
    for (const auto& [run, row] : places) {
        const QModelIndex at = view.model()->index(row, 0, view.model()->index(run, 0));
        // Select adds to what is already selected, so the places pile up in the order given, which
        // need not be the order shown. Rows takes in the album column too.
        view.selectionModel()->select(at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// A picture of a single colour, so that one pixel of its preview is enough to recognise it. If
// encoding fails the result is empty, which upload() catches by the number of bytes written.
QByteArray jpeg(QColor color) {
    QImage image(QSize(40, 30), QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The status of a GET of `url`, 200 when it succeeds.
int statusOf(const QString& url) {
    // The client's own host is one where nothing listens; the urls passed in are absolute and name
    // the host that answers. An error status arrives as an exception, so a 404 is returned from
    // the handler below.
    HttpClient client(QStringLiteral("127.0.0.1:9"));
    try {
        return client.get(url).status;
    } catch (const HttpError& e) {
        return e.status();
    }
}

} // namespace

// The "Мои загрузки" window over a real history file and the real host on loopback.
class TestHistoryWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<photoservice::TestService> service;
    std::unique_ptr<TestEnvironment> test;
    ProgramState state;
    std::unique_ptr<HistoryWindow> window;
    QTemporaryDir files;

    QString historyPath() const { return test->env.dataDir() + UploadHistory::fileName(); }
    QTreeView& view() { return *control<QTreeView>(*window, "historyView"); }
    void click(const char* button) { control<QPushButton>(*window, button)->click(); }

    void fill(const QList<HistoryEntry>& entries) {
        // The history object lives only for this call, so the test no longer holds the file when
        // the window opens it. Entries are added in list order, oldest first.
        UploadHistory history(historyPath());
        for (const HistoryEntry& entry : entries)
            history.add(entry);
    }
    // Reads the file afresh, so the result shows what was really stored and not what the window
    // keeps in memory. The entries come newest first.
    QList<HistoryEntry> stored() { return UploadHistory(historyPath()).entries(); }

    // Uploads a photo to the test account as an upload run does; the history entry of it.
    HistoryEntry upload(const QString& name) {
        const QString apiHost = test->env.settings.apiHost;
        ServiceClients clients(apiHost);
        // A separate state with just the token copied in: the steps below fill in the account and
        // album, and the window's own state stays as the test left it.
        ProgramState account;
        account.accessToken = state.accessToken;
        XmlDoc doc;
        // The order matters: the service document comes first, then the album feed, in which
        // resolveAlbum() looks for the album, and only then can the photo collection be entered.
        // All the steps share doc, and after uploadPhoto() it holds the reply from which
        // photoLinksOf() takes the links.
        readServiceDocument(clients.accountClient, apiHost, account, doc);
        readAlbumFeed(clients.feedClient, account, doc);
        resolveAlbum(clients.accountClient, doc, QStringLiteral("Отпуск"), account);
        enterPhotoCollection(account);
        const QString path = files.filePath(name);
        QFile file(path);
        // QVERIFY cannot be used here, because it returns without a value and this function has to
        // return an entry; qFatal ends the whole test program instead.
        if (!file.open(QIODevice::WriteOnly) || file.write(jpeg(Qt::darkCyan)) <= 0)
            qFatal("cannot write the photo");
        // Closing flushes the bytes to disk; uploadPhoto() gets only the path and would otherwise
        // find the file incomplete.
        file.close();
        if (!uploadPhoto(clients.uploadClient, account, path, name, doc))
            qFatal("the host did not take the photo");
        return {QStringLiteral("run-host"), QDateTime::currentDateTimeUtc(), name, QStringLiteral("Отпуск"),
                photoLinksOf(doc)};
    }

private Q_SLOTS:
    // Runs before each test and each data row, giving it a new host, program directory and
    // account. The service must be started before its address is asked for, and state is reset
    // because all tests share this object.
    void init() {
        service = std::make_unique<photoservice::TestService>();
        service->start();
        test = std::make_unique<TestEnvironment>(QString::fromStdString(service->hostPort()));
        state = ProgramState();
        state.accessToken = QString::fromStdString(service->createAccount("tester"));
        window = std::make_unique<HistoryWindow>(test->env, state);
        // The clipboard outlives a single test; text left there by an earlier row could otherwise
        // pass for a fresh copy.
        QGuiApplication::clipboard()->clear();
    }
    void cleanup() {
        // The window goes first because it works with the environment, and the environment points
        // at the host, which goes last.
        window.reset();
        test.reset();
        service.reset();
    }

    void listsRunsNewestFirst() {
        fill(threeRuns());
        window->open();
        QVERIFY(window->isVisible());
        // The photos within a run are newest first too: dog.jpg, added last to run-b, stands above
        // both cats.
        QCOMPARE(shownLines(view()),
                 QStringList({runHeader(1'700'200'000'000, 1), QStringLiteral("  дом.jpg | С компа"),
                              runHeader(1'700'100'000'000, 3), QStringLiteral("  dog.jpg | Разное"),
                              QStringLiteral("  cat%2.png | Кошки"), QStringLiteral("  cat_1.png | Кошки"),
                              runHeader(1'700'000'000'000, 2), QStringLiteral("  горы.jpg | Отпуск"),
                              QStringLiteral("  море.jpg | Отпуск")}));
        // Row 1 is the middle run, so this shows that older runs are opened out as well, not just
        // the newest.
        QVERIFY(view().isExpanded(view().model()->index(1, 0)));
    }

    // The search keeps the photos whose file or album name holds the text, in any case; the
    // runs' headers still count their photos in the history.
    void searchNarrows_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        // Cyrillic in capitals is the telling case: SQLite's built-in case folding covers ASCII
        // letters only.
        QTest::newRow("album, other case")
            << "ОТПУСК"
            << QStringList{runHeader(1'700'000'000'000, 2), "  горы.jpg | Отпуск", "  море.jpg | Отпуск"};
        // The header says 3 although two rows are left, since dog.jpg still counts as part of the
        // run.
        QTest::newRow("part of a file name")
            << "cat"
            << QStringList{runHeader(1'700'100'000'000, 3), "  cat%2.png | Кошки", "  cat_1.png | Кошки"};
        // As an SQL LIKE wildcard the underscore would stand for any character, and "t_" would
        // also find cat%2.png through its "t%".
        QTest::newRow("underscore is a plain character")
            << "t_" << QStringList{runHeader(1'700'100'000'000, 3), "  cat_1.png | Кошки"};
        // As a LIKE wildcard a percent sign would match all six photos.
        QTest::newRow("percent is a plain character")
            << "%" << QStringList{runHeader(1'700'100'000'000, 3), "  cat%2.png | Кошки"};
        // A run with no matching photo loses its header too, so the list is completely empty.
        QTest::newRow("nothing matches") << "зима" << QStringList{};
    }
    void searchNarrows() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        fill(threeRuns());
        window->open();
        control<QLineEdit>(*window, "searchField")->setText(text);
        QCOMPARE(shownLines(view()), lines);
        control<QLineEdit>(*window, "searchField")->clear();
        // Clearing the field brings everything back: 3 headers and 6 photos.
        QCOMPARE(shownLines(view()).size(), 9);
    }

    // Two chosen photos' links in each kind and size are exactly the codes of those photos, in
    // the order shown.
    void copiesCodes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("size");
        QTest::newRow("direct, small") << int(CodeKind::Direct) << int(LinkSize::Small);
        QTest::newRow("BBCode, medium") << int(CodeKind::BBCode) << int(LinkSize::Medium);
        QTest::newRow("HTML, large") << int(CodeKind::Html) << int(LinkSize::Large);
        QTest::newRow("Markdown, original") << int(CodeKind::Markdown) << int(LinkSize::Original);
    }
    void copiesCodes() {
        QFETCH(int, kind);
        QFETCH(int, size);
        fill(threeRuns());
        window->open();
        // The enum values serve as combo box positions here, so the items of both boxes must stand
        // in the order of CodeKind and LinkSize.
        control<QComboBox>(*window, "kindBox")->setCurrentIndex(kind);
        control<QComboBox>(*window, "sizeBox")->setCurrentIndex(size);
        // The lower row is selected first on purpose of the check: the copied codes must follow
        // the order shown, with дом.jpg first, and not the order of selection.
        choose(view(), {{2, 1}, {0, 0}}); // море.jpg, then дом.jpg
        const HistoryEntry& home = threeRuns()[5];
        const HistoryEntry& sea = threeRuns()[0];
        const QString expected = makeCodes(
            CodeKind(kind), {{home.fileName, home.links.page, imageLinkOf(home.links, LinkSize(size))},
                             {sea.fileName, sea.links.page, imageLinkOf(sea.links, LinkSize(size))}});
        // Without this an empty expectation would match the clipboard that init() cleared, and the
        // test would pass with nothing copied.
        QVERIFY(!expected.isEmpty());
        click("copyButton");
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QCOMPARE(test->dialogs.boxes.size(), 0);
    }

    void opensPages() {
        fill(threeRuns());
        window->open();
        // Only the header of run-a is selected, not its photos; opening it must open both of its
        // pages, in the order shown: горы.jpg, then море.jpg.
        view().selectionModel()->select(view().model()->index(2, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        click("openButton");
        QCOMPARE(test->shell.openedUrls, QStringList({threeRuns()[1].links.page, threeRuns()[0].links.page}));
    }

    // Delete from the host: the photo is gone from the host and the row from the history; a
    // photo the host no longer has is offered for removal from the history.
    void deletesFromHost_data() {
        QTest::addColumn<bool>("removeGone");
        QTest::newRow("the gone one taken out") << true;
        QTest::newRow("the gone one kept") << false;
    }
    void deletesFromHost() {
        QFETCH(bool, removeGone);
        const HistoryEntry kept = upload(QStringLiteral("kept.jpg"));
        const HistoryEntry live = upload(QStringLiteral("live.jpg"));
        const HistoryEntry gone = upload(QStringLiteral("gone.jpg"));
        // Shows that the page is served before the delete, so the 404 expected later can only come
        // from the deletion.
        QCOMPARE(statusOf(live.links.page), 200);
        {
            // Deletes gone.jpg directly on the host, behind the window's back, while its entry
            // still goes into the history below.
            HttpClient owner(test->env.settings.apiHost);
            owner.addExtraHeader(authorizationLine(state.accessToken));
            owner.del(gone.links.edit);
        }
        fill({kept, gone, live});
        window->open();
        choose(view(), {{0, 0}, {0, 1}}); // live.jpg and gone.jpg
        // Answers are used in the order of the questions: yes to deleting from the host, then the
        // row's choice on taking the missing photo out of the history.
        test->dialogs.answers = {true, removeGone};
        click("deleteButton");

        QCOMPARE(test->dialogs.questions(),
                 QStringList(
                     {QStringLiteral("Удалить 2 фото с сервера? Ссылки на них перестанут работать."),
                      QStringLiteral("Этих фото уже нет на сервере:\ngone.jpg\n\nУбрать их из истории?")}));
        QCOMPARE(test->dialogs.notices(), QStringList());
        QCOMPARE(statusOf(live.links.page), 404);
        QCOMPARE(statusOf(imageLinkOf(live.links, LinkSize::Medium)), 404);
        QCOMPARE(statusOf(kept.links.page), 200);
        // kept.jpg was both uploaded and added first, so it is the oldest row and outside the
        // selection. live.jpg leaves the history in both cases.
        const QList<HistoryEntry> left =
            removeGone ? QList<HistoryEntry>{kept} : QList<HistoryEntry>{gone, kept};
        QCOMPARE(stored(), left);
        // All three entries share one run, so there is one header: 2 lines when gone.jpg is taken
        // out, 3 when it is kept.
        QCOMPARE(shownLines(view()).size(), 1 + left.size());
    }

    // A refused delete leaves the photo on the host and its row in the history, and says why.
    void refusedDeleteKeepsTheRow_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong token") << QString(32, QLatin1Char('0'))
                                     << "сервер не принял вход, войдите снова";
        // "other" is a marker, not a token: data rows are built before init() starts the host, so
        // the second account can only be created inside the test.
        QTest::newRow("another user's token") << "other"
                                              << "фото загружено с другой учётной записи";
    }
    void refusedDeleteKeepsTheRow() {
        QFETCH(QString, token);
        QFETCH(QString, reason);
        const HistoryEntry live = upload(QStringLiteral("live.jpg"));
        fill({live});
        if (token == QLatin1String("other"))
            token = QString::fromStdString(service->createAccount("stranger"));
        // The token is swapped after the upload, so the photo belongs to the first account while
        // the window asks for the delete with the new token.
        state.accessToken = token;
        window->open();
        choose(view(), {{0, 0}});
        test->dialogs.answers = {true};
        click("deleteButton");
        QCOMPARE(test->dialogs.notices(),
                 QStringList(QStringLiteral("Не удалось удалить с сервера:\nlive.jpg: ") + reason));
        QCOMPARE(statusOf(live.links.page), 200);
        QCOMPARE(stored(), QList<HistoryEntry>{live});
        QVERIFY(window->isEnabled());
    }

    // Taking photos out of the history asks first; what is taken out stays out after reopening.
    void removesFromHistory_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QList<int>>("left"); // positions in threeRuns()
        // Position 3, cat%2.png, is the one missing: run-b is shown newest first, so its row 1 is
        // the second of its three photos.
        QTest::newRow("one photo") << "forgetButton" << true << QList<int>{0, 1, 2, 4, 5};
        QTest::newRow("one photo, declined") << "forgetButton" << false << QList<int>{0, 1, 2, 3, 4, 5};
        // Clearing ignores the selection: one photo is chosen, yet all six go.
        QTest::newRow("clear") << "clearButton" << true << QList<int>{};
        QTest::newRow("clear, declined") << "clearButton" << false << QList<int>{0, 1, 2, 3, 4, 5};
    }
    void removesFromHistory() {
        QFETCH(QString, command);
        QFETCH(bool, answer);
        QFETCH(QList<int>, left);
        fill(threeRuns());
        window->open();
        choose(view(), {{1, 1}}); // cat%2.png
        test->dialogs.answers = {answer};
        click(command.toLatin1().constData());
        QCOMPARE(test->dialogs.questions().size(), 1);
        QVERIFY(test->dialogs.questions().front().contains(
            QStringLiteral("найти ссылки на них в программе будет уже нельзя")));
        QList<HistoryEntry> expected;
        // Prepending turns the oldest-first positions into the newest-first order in which the
        // history returns its entries.
        for (int at : left)
            expected.prepend(threeRuns()[at]);
        QCOMPARE(stored(), expected);
        window->open();
        QCOMPARE(view().model()->rowCount() > 0, !left.isEmpty());
    }

    // A history file that cannot be opened is told about with its cause; the list stays empty.
    void unreadableHistoryIsTold() {
        QFile file(historyPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 1400 bytes of text: more than the 100-byte header of an SQLite file, and without the
        // signature that header begins with.
        file.write(QByteArray("not a history\n").repeated(100));
        file.close();
        window->open();
        QCOMPARE(test->dialogs.notices(),
                 QStringList(QStringLiteral("Не удалось открыть историю загрузок ") + historyPath() +
                             QStringLiteral(": файл не является базой данных SQLite")));
        QCOMPARE(view().model()->rowCount(), 0);
    }

    // A shown row's preview comes from the host's smallest rendition and is kept in the cache
    // folder; a preview that cannot be had leaves a plain placeholder.
    void previews() {
        const HistoryEntry live = upload(QStringLiteral("live.jpg"));
        HistoryEntry unreachable = threeRuns()[0];
        // Putting both entries in one run places them under one header, and the second's
        // difference in time makes the real photo row 0 and the unreachable one row 1.
        unreachable.run = live.run;
        unreachable.time = live.time.addSecs(-1);
        fill({unreachable, live});
        window->open();
        const QString link = previewLinkOf(live.links);
        QVERIFY(link.endsWith(QStringLiteral("/XXXS.jpg")));
        const QString cached = previewCachePath(test->env.cacheDir(), link);
        // Previews arrive after open() has returned, so the checks here have to keep trying until
        // the event loop has delivered them.
        QTRY_VERIFY(QFile::exists(cached));
        HttpClient client(QStringLiteral("127.0.0.1:9"));
        QFile cache(cached);
        QVERIFY(cache.open(QIODevice::ReadOnly));
        QCOMPARE(cache.readAll(), client.get(link).body);

        // Samples the middle of the picture's top edge, a point that lies on the placeholder's
        // frame.
        const auto pixel = [&](int row) {
            const QAbstractItemModel& model = *view().model();
            return model.index(row, 0, model.index(0, 0))
                .data(Qt::DecorationRole)
                .value<QPixmap>()
                .toImage()
                .pixelColor(HistoryModel::kPreviewSide / 2, 0);
        };
        // The photo is one dark cyan; the placeholder is a light grey frame.
        QTRY_COMPARE(pixel(1), QColor(0xbb, 0xbb, 0xbb));
        // Limits rather than an exact colour, because JPEG is lossy. Dark cyan is (0, 128, 128),
        // so green passes 100 and red stays under 60; the placeholder, with 187 in each channel,
        // fails on red.
        QTRY_VERIFY(pixel(0).green() > 100 && pixel(0).red() < 60);

        // Another window shows the kept preview without asking the host again.
        service->clearRequests();
        // A new window has no previews in memory, so its picture has to come from the cache
        // folder. The request log was emptied just before, so it holds only what this window asks
        // for.
        window = std::make_unique<HistoryWindow>(test->env, state);
        window->open();
        QTRY_VERIFY(pixel(0).green() > 100 && pixel(0).red() < 60);
        for (const auto& request : service->requests())
            QVERIFY(QString::fromStdString(request.path) != QUrl(link).path());
    }
};

KVORBEL_TEST_MAIN(TestHistoryWindow)
#include "test_history_window.moc"
