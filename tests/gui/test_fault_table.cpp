// Every exchange with the photo service under every kind of fault: the program's outcome (an
// error report, a per-file message, or silence) and that nothing is lost: the user's files,
// config.ini and token stay byte for byte, and no staged copy is left behind.
#include "app/program_windows.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"
#include "window_controls.h"

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace kvorbel;
using namespace kvorbel::test;
using photoservice::Fault;
using photoservice::TestService;

namespace {

enum Exchange { ServiceDocument, AlbumFeed, AlbumCreation, PhotoPost, UpdateFile };
enum FaultKind {
    Refused,
    DroppedMidReply,
    Status401,
    Status403,
    Status404,
    Status500,
    Slow,
    NotXml,
    CutShort,
    NoAttribute,
    RedirectLoop,
    OtherHost,
    Huge
};
// What the user sees: the general error report that ends the run, a message per file that
// could not be posted, or nothing at all (the run completes).
enum Outcome { Report, FileMessage, Completes, Question, SignIn };

const char* const kLogin = "olga";
const QString kAlbum = QStringLiteral("Новый альбом");
const QByteArray kConfig =
    QByteArray("[Options]\r\nLastAlbum=") + QByteArray("\xd1\xf2\xe0\xf0\xfb\xe9") + "\r\n";

QString exchangeName(Exchange e) {
    static const char* names[] = {"service document", "album feed", "album creation", "photo post",
                                  "update file"};
    return QString::fromLatin1(names[e]);
}
QString faultName(FaultKind f) {
    static const char* names[] = {
        "refused", "dropped mid-reply", "401",          "403",           "404",        "500",    "slow",
        "not XML", "cut short",         "no attribute", "redirect loop", "other host", "100 MiB"};
    return QString::fromLatin1(names[f]);
}

// Files in a folder and below it, with their bytes.
QMap<QString, QByteArray> snapshot(const QString& dir) {
    QMap<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            out.insert(QDir(dir).relativeFilePath(path), f.readAll());
    }
    return out;
}

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

Q_DECLARE_METATYPE(Exchange)
Q_DECLARE_METATYPE(FaultKind)
Q_DECLARE_METATYPE(Outcome)

class TestFaultTable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void faults_data() {
        QTest::addColumn<Exchange>("exchange");
        QTest::addColumn<FaultKind>("fault");
        QTest::addColumn<Outcome>("outcome");
        const QList<FaultKind> all = {
            Refused, DroppedMidReply, Status401,   Status403,    Status404, Status500, Slow,
            NotXml,  CutShort,        NoAttribute, RedirectLoop, OtherHost, Huge};
        for (FaultKind f : all) {
            // The reads at the start of a run: any failure ends the run with the error report.
            // A refused sign-in opens the sign-in window instead.
            QTest::addRow("%s, %s", qPrintable(exchangeName(ServiceDocument)), qPrintable(faultName(f)))
                << ServiceDocument << f
                << (f == Slow                            ? Completes
                    : (f == Status401 || f == OtherHost) ? SignIn
                                                         : Report);
            if (f != NoAttribute) { // the feed's albums are read without attributes
                Outcome o = f == Slow ? Completes : f == Status401 ? SignIn : Report;
                QTest::addRow("%s, %s", qPrintable(exchangeName(AlbumFeed)), qPrintable(faultName(f)))
                    << AlbumFeed << f << o;
            }
            // A failed creation is swallowed; the photos then go to an album number the
            // service does not know, and each file gets its message.
            {
                Outcome o = (f == Slow || f == NoAttribute) ? Completes : FileMessage;
                QTest::addRow("%s, %s", qPrintable(exchangeName(AlbumCreation)), qPrintable(faultName(f)))
                    << AlbumCreation << f << o;
            }
            // A failed post is reported for its file and the run goes on; a post that
            // succeeded with a reply that cannot be read ends the run.
            {
                Outcome o = FileMessage;
                if (f == Slow)
                    o = Completes;
                if (f == NotXml || f == CutShort || f == NoAttribute)
                    o = Report;
                if (f == Status401)
                    o = SignIn;
                QTest::addRow("%s, %s", qPrintable(exchangeName(PhotoPost)), qPrintable(faultName(f)))
                    << PhotoPost << f << o;
            }
            // The update check fails silently; a slow reply, or one cut short after its first
            // line, still brings the newer version's question.
            if (f != NoAttribute)
                QTest::addRow("%s, %s", qPrintable(exchangeName(UpdateFile)), qPrintable(faultName(f)))
                    << UpdateFile << f << ((f == Slow || f == CutShort) ? Question : Completes);
        }
    }

    void faults() {
        QFETCH(Exchange, exchange);
        QFETCH(FaultKind, fault);
        QFETCH(Outcome, outcome);

        TestService::Options options;
        options.keepPhotoBytes = true;
        photoservice::TestService service(options);
        service.start();
        const std::string token = service.createAccount(kLogin);

        std::unique_ptr<TestService> other;
        if (fault == OtherHost) {
            TestService::Options o;
            o.host = "127.0.0.2";
            other = std::make_unique<TestService>(o);
            try {
                other->start();
            } catch (const std::exception&) {
                KVORBEL_SKIP(QStringLiteral("no second loopback address here"));
            }
        }

        TestEnvironment t(QString::fromStdString(service.hostPort()));
        t.writeFile(QStringLiteral("token"), QByteArray::fromStdString(token));
        t.writeFile(QStringLiteral("config.ini"), kConfig);
        QTemporaryDir sources;
        QStringList files;
        for (const char* name : {"Море.png", "Горы.png"}) {
            const QString path = sources.path() + QLatin1Char('/') + QString::fromUtf8(name);
            QImage image(24, 16, QImage::Format_RGB32);
            image.fill(files.isEmpty() ? Qt::blue : Qt::green);
            QVERIFY(image.save(path, "PNG"));
            files << path;
        }
        const auto sourcesBefore = snapshot(sources.path());
        const QStringList programFilesBefore = entries(t.dir());

        ProgramWindows program;
        MainWindow& main = program.create(t.env);
        LinksWindow& links = *program.links;
        main.loadAccount();
        QVERIFY(t.dialogs.boxes.isEmpty());
        t.dialogs.fileChoices = {files};
        main.openFiles();
        QCOMPARE(ui(main).fileList->count(), 2);
        ui(main).albumBox->setEditText(kAlbum);
        t.dialogs.boxes.clear(); // the open-file dialog

        // Where the fault goes.
        std::string prefix;
        std::string method;
        std::string redirectPath;
        switch (exchange) {
        case ServiceDocument:
            prefix = "/api/me/";
            break;
        case AlbumFeed:
            prefix = std::string("/api/users/") + kLogin + "/albums/";
            method = "GET";
            break;
        case AlbumCreation:
            prefix = std::string("/api/users/") + kLogin + "/albums/";
            method = "POST";
            break;
        case PhotoPost:
            prefix = std::string("/api/users/") + kLogin + "/album/";
            break;
        case UpdateFile:
            prefix = "/lastversion.txt";
            service.setLastVersionFile("1.0.9999\r\nновое\r\n");
            break;
        }
        Fault f;
        f.method = method;
        switch (fault) {
        case Refused:
            f.redirectTo = "http://127.0.0.1:9" + prefix; // nothing listens on the discard port
            break;
        case DroppedMidReply:
            f.dropMidBody = true;
            break;
        case Status401:
            f.status = 401;
            break;
        case Status403:
            f.status = 403;
            break;
        case Status404:
            f.status = 404;
            break;
        case Status500:
            f.status = 500;
            break;
        case Slow:
            f.delayMs = 400;
            break;
        case NotXml:
            f.malformed = true;
            break;
        case CutShort:
            f.truncated = true;
            break;
        case NoAttribute:
            f.stripHref = true;
            break;
        case RedirectLoop:
            f.redirectTo = "http://" + service.hostPort() + prefix;
            f.times = -1;
            break;
        case OtherHost:
            f.redirectTo = "http://" + other->hostPort() + prefix;
            break;
        case Huge:
            f.hugeBytes = 100u * 1024u * 1024u;
            break;
        }
        service.setFault(prefix, f);

        if (exchange == UpdateFile) {
            main.checkForUpdateAtStartup();
            if (outcome == Question) {
                QCOMPARE(t.dialogs.boxes.size(), 1);
                QCOMPARE(t.dialogs.questions().size(), 1);
            } else {
                QVERIFY(t.dialogs.boxes.isEmpty());
            }
        } else {
            main.upload();
            const QStringList errors = t.dialogs.errors();
            const QStringList notices = t.dialogs.notices();
            switch (outcome) {
            case Report:
                QCOMPARE(errors.size(), 1);
                // What happened, in Russian, before the library's or the service's own words.
                QVERIFY2(errors.first().contains(QRegularExpression(QStringLiteral("^[А-Я][^\\n]+\\.\\n"))),
                         qPrintable(errors.first()));
                QVERIFY(notices.isEmpty());
                QVERIFY(!links.isVisible());
                // The unsent files stay queued and LastAlbum is not written.
                QVERIFY(ui(main).fileList->count() > 0);
                QCOMPARE(t.readFile(QStringLiteral("config.ini")), kConfig);
                break;
            case FileMessage:
                QVERIFY(errors.isEmpty());
                QVERIFY(!notices.isEmpty());
                // The file, then why, in Russian.
                for (const QString& n : notices)
                    QVERIFY2(n.startsWith(QStringLiteral("Файл ")) &&
                                 n.contains(QStringLiteral(" не удалось загрузить.\n")) &&
                                 n.split(QLatin1Char('\n'))
                                     .at(1)
                                     .contains(QRegularExpression(QStringLiteral("^[А-Я]"))),
                             qPrintable(n));
                // The links window shows only when something was accepted.
                QCOMPARE(links.isVisible(), !service.photos(kLogin, kAlbum.toStdString()).empty());
                QCOMPARE(ui(main).fileList->count(), 0);
                break;
            case SignIn:
                QVERIFY(errors.isEmpty());
                QCOMPARE(notices, QStringList{QStringLiteral(
                                      "Сервер не принял вход: войдите снова.\nHTTP/1.1 401 Unauthorized")});
                QVERIFY(program.signIn->isVisible());
                QVERIFY(program.state.accessToken.isEmpty());
                break;
            case Question:
                QFAIL("only the update check asks a question");
            case Completes:
                QVERIFY2(t.dialogs.boxes.isEmpty(),
                         qPrintable(t.dialogs.boxes.isEmpty() ? QString() : t.dialogs.boxes.first().text));
                QVERIFY(links.isVisible());
                QCOMPARE(ui(main).fileList->count(), 0);
                QCOMPARE(service.photos(kLogin, kAlbum.toStdString()).size(), size_t(2));
                break;
            }
            // Whatever happened, the window can be used again.
            QVERIFY(ui(main).openButton->isEnabled());
            QVERIFY(ui(main).albumBox->isEnabled());
            QCOMPARE(main.cursor().shape(), Qt::ArrowCursor);
        }

        // No box ever shows the access token.
        for (const RecordingDialogs::Box& box : t.dialogs.boxes)
            QVERIFY2(!box.text.contains(QString::fromStdString(token)), qPrintable(box.text));

        // Nothing lost: the user's files unchanged, token intact, config.ini whole (the old
        // text, or the old text with LastAlbum replaced), no staged copy left.
        QCOMPARE(snapshot(sources.path()), sourcesBefore);
        QCOMPARE(t.readFile(QStringLiteral("token")), QByteArray::fromStdString(token));
        const QByteArray config = t.readFile(QStringLiteral("config.ini"));
        QVERIFY2(config == kConfig || config.startsWith("[Options]\r\nLastAlbum="), config.constData());
        QStringList programFilesAfter = entries(t.dir());
        programFilesAfter.removeAll(QStringLiteral("lastversion.txt")); // left by a failed check, by design
        programFilesAfter.removeAll(QStringLiteral("history.sqlite3")); // the photos the service accepted
        QCOMPARE(programFilesAfter, programFilesBefore);
    }
};

KVORBEL_TEST_MAIN(TestFaultTable)
#include "test_fault_table.moc"
