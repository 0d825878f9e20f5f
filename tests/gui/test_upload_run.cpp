#include "app/main_window.h"
#include "app/program_windows.h"
#include "auth/sign_in_window.h"
#include "core/program_state.h"
#include "core/settings_store.h"
#include "heif_fixture.h"
#include "history/upload_history.h"
#include "links/link_codes.h"
#include "links/links_window.h"
#include "settings/settings_window.h"
#include "test_environment.h"
#include "test_outcome.h"
#include "test_service.h"
#include "unprivileged_child.h"
#include "upload/upload_run.h"
#include "window_controls.h"

#include <exiv2/exiv2.hpp>

#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

const QString kLogin = QStringLiteral("tester");
const QString kAlbum = QStringLiteral("Отпуск");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write test file");
}

// A small picture in the given format, padded with trailing bytes to `size` bytes when asked;
// decoders stop at the end of the picture's own data.
QByteArray picture(const char* format, QColor color, qint64 size = 0) {
    QImage image(QSize(4, 3), QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        qFatal("cannot encode test picture");
    if (size > 0) {
        if (bytes.size() > size)
            qFatal("test picture larger than the size asked for");
        bytes.append(QByteArray(size - bytes.size(), '\0'));
    }
    return bytes;
}

// A picture of one colour.
QImage solid(int width, int height, QColor color) {
    QImage image(QSize(width, height), QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A picture of random colours, the same on every run; JPEG cannot shrink it much.
QImage noise(int width, int height) {
    QImage image(QSize(width, height), QImage::Format_RGB32);
    QRandomGenerator random(20240611);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, random.generate() | 0xff000000u);
    return image;
}

// The size of the picture as a JPEG of quality 90, as the conversion writes it.
qint64 jpegSize(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", 90))
        qFatal("cannot encode test picture");
    return bytes.size();
}

// What a skipped file's notice gives as the cause when the user may not read the file or the
// program may not write where it needs to.
const QString kNoAccess = QStringLiteral("нет доступа: файл не читается или в папку программы нельзя писать");

// A file whose path is longer than PATH_MAX, which no call that takes a path can reach. It is
// made, read and removed one folder at a time through descriptors, to which no such limit
// applies.
class DeepFile {
public:
    DeepFile(const QString& folder, const QByteArray& name, const QByteArray& bytes)
        : name_(name), path_(folder) {
        folders_.push_back(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folders_.back() < 0)
            qFatal("cannot open the folder for a deep file");
        while (QFile::encodeName(path_).size() <= PATH_MAX) {
            if (::mkdirat(folders_.back(), kSegment.constData(), 0700) != 0)
                qFatal("cannot make a folder for a deep file");
            folders_.push_back(
                ::openat(folders_.back(), kSegment.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folders_.back() < 0)
                qFatal("cannot open a folder for a deep file");
            path_ += QLatin1Char('/') + QLatin1String(kSegment);
        }
        const int file =
            ::openat(folders_.back(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written =
            file >= 0 && ::write(file, bytes.constData(), size_t(bytes.size())) == bytes.size();
        if (file >= 0)
            ::close(file);
        if (!written)
            qFatal("cannot write a deep file");
        path_ += QLatin1Char('/') + QString::fromUtf8(name);
    }
    ~DeepFile() {
        ::unlinkat(folders_.back(), name_.constData(), 0);
        for (std::size_t i = folders_.size() - 1; i > 0; --i) {
            ::close(folders_[i]);
            ::unlinkat(folders_[i - 1], kSegment.constData(), AT_REMOVEDIR);
        }
        ::close(folders_.front());
    }
    DeepFile(const DeepFile&) = delete;
    DeepFile& operator=(const DeepFile&) = delete;

    QString path() const { return path_; }
    QByteArray bytes() const {
        QByteArray bytes;
        const int file = ::openat(folders_.back(), name_.constData(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            return bytes;
        char buffer[4096];
        for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, n);
        ::close(file);
        return bytes;
    }

private:
    inline static const QByteArray kSegment = QByteArray(200, 'd');
    QByteArray name_;
    QString path_;
    std::vector<int> folders_; // the descriptors of the folders down to the file's own
};

// Set in the environment of the child process that rowRanInChildProcess() starts.
constexpr char kChildVariable[] = "KVORBEL_UPLOAD_RUN_CHILD";

// Runs the current row again in a child process of this executable, fails the row with the
// child's output unless the child passed it, and returns true. In that child it returns false,
// and the row runs there: what it does to its process stays out of this one.
bool rowRanInChildProcess() {
    if (qEnvironmentVariableIsSet(kChildVariable))
        return false;
    const QString function = QString::fromUtf8(QTest::currentTestFunction());
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {function + QLatin1Char(':') + tag});
    // Only bounds a hang: the row itself runs in seconds.
    const bool finished = child.waitForFinished(300000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    const QString output = QString::fromUtf8(child.readAll());
    const bool passed = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                        output.contains(QStringLiteral("PASS   : ")) &&
                        output.contains(QStringLiteral("::%1(%2)").arg(function, tag));
    if (!passed)
        QTest::qFail(qPrintable(QStringLiteral("the row failed in its child process:\n") + output), __FILE__,
                     __LINE__);
    return true;
}

// Everything in a folder, hidden entries included.
// The files in a folder, sorted, leaving out the upload history that a copy not installed keeps
// beside its settings on purpose (its journal files, which go when a run ends, are listed).
QStringList entries(const QString& dir) {
    QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(UploadHistory::fileName());
    names.sort();
    return names;
}

// A loopback relay between the program and the photo service. It holds back the service's
// reply to the first request whose start line begins with `heldRequest` until open() is called,
// so that a test can act while the program is certain to be waiting for that reply; every other
// byte passes straight through.
class ReplyGate {
public:
    // Relays to the service on servicePort, set with relayTo() once the service listens.
    explicit ReplyGate(QByteArray heldRequest) : heldRequest_(std::move(heldRequest)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot start the reply gate");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptConnections(); });
    }
    ~ReplyGate() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        acceptor_.join();
        for (std::thread& relay : relays_)
            relay.join();
        ::close(listener_);
    }
    ReplyGate(const ReplyGate&) = delete;
    ReplyGate& operator=(const ReplyGate&) = delete;

    QString hostPort() const { return QStringLiteral("127.0.0.1:") + QString::number(port_); }
    void relayTo(int servicePort) { servicePort_ = servicePort; }

    // Whether the service's reply to the held request has arrived and is being held back now.
    bool holding() const {
        const std::lock_guard lock(mutex_);
        return holding_;
    }
    // Lets the held reply, and every later one, through.
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        return address;
    }

    bool stopping() const {
        const std::lock_guard lock(mutex_);
        return stop_;
    }

    void acceptConnections() {
        while (!stopping()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(servicePort_);
            if (service < 0 ||
                ::connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                if (service >= 0)
                    ::close(service);
                continue;
            }
            relays_.emplace_back([this, client, service] { relay(client, service); });
        }
    }

    static bool sendAll(int fd, const char* data, ssize_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            size -= sent;
        }
        return true;
    }

    // Called with the held reply waiting on the service's side of the connection.
    void holdUntilOpen() {
        std::unique_lock lock(mutex_);
        holding_ = true;
        // Bounds a test that never opens the gate: the reply then goes on, and that test's own
        // checks of what happened while it was held fail.
        wake_.wait_for(lock, std::chrono::seconds(30), [this] { return open_ || stop_; });
        holding_ = false;
    }

    void relay(int client, int service) {
        std::vector<char> buffer(1 << 16);
        QByteArray recent; // what the program sent last, with the end of what it sent before
        bool gated = false;
        bool clientOpen = true;
        bool serviceOpen = true;
        while ((clientOpen || serviceOpen) && !stopping()) {
            pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {serviceOpen ? service : -1, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            if (p[0].revents != 0) {
                const ssize_t n = ::read(client, buffer.data(), buffer.size());
                if (n <= 0) {
                    clientOpen = false;
                    ::shutdown(service, SHUT_WR);
                } else {
                    recent.append(buffer.data(), n);
                    if (!gated && recent.contains(heldRequest_)) {
                        const std::lock_guard lock(mutex_);
                        gated = !claimed_;
                        claimed_ = true;
                    }
                    recent = recent.right(heldRequest_.size() - 1);
                    if (!sendAll(service, buffer.data(), n))
                        break;
                }
            }
            if (p[1].revents != 0) {
                // The program sends nothing more before its reply, so whatever the service sends
                // on this connection now is the held reply.
                if (gated) {
                    holdUntilOpen();
                    gated = false;
                }
                const ssize_t n = ::read(service, buffer.data(), buffer.size());
                if (n <= 0) {
                    serviceOpen = false;
                    ::shutdown(client, SHUT_WR);
                } else if (!sendAll(client, buffer.data(), n)) {
                    break;
                }
            }
        }
        ::close(client);
        ::close(service);
    }

    std::atomic<int> servicePort_{0};
    QByteArray heldRequest_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> relays_; // touched by the acceptor only, joined after it
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool claimed_ = false; // the held request was seen on some connection
    bool holding_ = false;
    bool open_ = false;
};

// The four windows over a temporary program directory, signed in to an in-process photo
// service with an empty account. With `heldRequest`, the program reaches the service through a
// ReplyGate that holds back the reply to the first such request.
struct Harness {
    std::unique_ptr<ReplyGate> gate; // before the service, whose links carry the gate's address
    photoservice::TestService service;
    std::unique_ptr<TestEnvironment> test;
    QTemporaryDir files;
    ProgramWindows windows; // after `test`: the windows go before their environment
    std::unique_ptr<QTimer> heldWatch;

    static photoservice::TestService::Options serviceOptions(const ReplyGate* gate) {
        photoservice::TestService::Options options;
        if (gate)
            options.publicUrl = "http://" + gate->hostPort().toStdString(); // the gate is its reverse proxy
        return options;
    }

    explicit Harness(const QByteArray& heldRequest = {})
        : gate(heldRequest.isEmpty() ? nullptr : std::make_unique<ReplyGate>(heldRequest)),
          service(serviceOptions(gate.get())) {
        service.start();
        QString apiHost = QString::fromStdString(service.hostPort());
        if (gate) {
            gate->relayTo(service.port());
            apiHost = gate->hostPort();
        }
        test = std::make_unique<TestEnvironment>(apiHost);
        windows.state.accessToken = QString::fromStdString(service.createAccount(kLogin.toStdString()));
        windows.create(test->env);
        // No token file: the first showing connects to nothing, the state above is the account.
        windows.main->show();
        const QSignalBlocker blocker(ui(*windows.main).albumBox);
        ui(*windows.main).albumBox->setEditText(kAlbum);
        QGuiApplication::clipboard()->clear();
    }

    MainWindow& main() { return *windows.main; }
    LinksWindow& links() { return *windows.links; }
    QString programDir() const { return test->dir(); }
    RecordingDialogs& dialogs() { return test->dialogs; }

    QString file(const QString& name, const QByteArray& bytes) const {
        const QString path = files.path() + QLatin1Char('/') + name;
        writeAll(path, bytes);
        return path;
    }
    // Chooses files as the open dialog does.
    void choose(const QStringList& paths) {
        test->dialogs.fileChoices.push_back(paths);
        windows.main->openFiles();
    }
    // Sets the selection directly, for files that the open dialog's preview would refuse.
    void select(const QStringList& paths) {
        MainWindow& f = *windows.main;
        f.setSelection(paths);
    }
    void upload() { windows.main->upload(); }
    // Runs `action` once while the gate holds its reply back, then lets the reply through.
    void whileHeld(std::function<void()> action) {
        heldWatch = std::make_unique<QTimer>();
        heldWatch->setInterval(10);
        QObject::connect(heldWatch.get(), &QTimer::timeout, [this, action = std::move(action)] {
            if (!gate->holding())
                return;
            heldWatch->stop();
            action();
            gate->open();
        });
        heldWatch->start();
    }

    std::vector<photoservice::Photo> photos() const {
        return service.photos(kLogin.toStdString(), kAlbum.toStdString());
    }
    QString lastAlbum() const {
        return readSetting(test->env.programDir(), QStringLiteral("LastAlbum"), QStringLiteral("<none>"));
    }
    QStringList queue() const {
        QStringList out;
        for (int i = 0; i < ui(*windows.main).fileList->count(); ++i)
            out << ui(*windows.main).fileList->item(i)->text();
        return out;
    }
    void setFault(const QString& prefix, photoservice::Fault fault) {
        service.setFault(prefix.toStdString(), fault);
    }
    static QString photosPrefix() {
        return QStringLiteral("/api/users/") + kLogin + QStringLiteral("/album/");
    }
};

// The controls that a run locks, as one text, for comparing whole states.
QString lockState(const MainWindow& f) {
    QStringList parts;
    parts << (f.testAttribute(Qt::WA_SetCursor) && f.cursor().shape() == Qt::WaitCursor ? "wait" : "pointer");
    parts << (ui(f).openButton->isEnabled() ? "open" : "-");
    parts << (ui(f).uploadButton->isEnabled() ? "upload" : "-");
    parts << (ui(f).pathField->isEnabled() ? "path" : "-");
    parts << (ui(f).albumBox->isEnabled() ? "album" : "-");
    parts << (ui(f).loginLabel->isEnabled() ? "login" : "-");
    parts << (ui(f).signInArrow->isEnabled() ? "arrow" : "-");
    parts << (ui(f).quickUploadTimer->isActive() ? "timer" : "-");
    parts << (ui(f).progressBar->maximum() == 0 && ui(f).progressBar->minimum() == 0 ? "marquee" : "normal");
    return parts.join(QLatin1Char(' '));
}

const QString kLocked = QStringLiteral("wait - - - - - - - marquee");
const QString kLockedMulti = QStringLiteral("wait - - - - - - - normal");
const QString kUnlocked = QStringLiteral("pointer open upload path album login arrow - normal");
const QString kUnlockedNoUpload = QStringLiteral("pointer open - path album login arrow - normal");

} // namespace

class TestUploadRun : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void progressStepRounding_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("step");
        QTest::newRow("1 of 8: 12.5 to even") << qint64(1) << qint64(8) << 12;
        QTest::newRow("7 of 8: 87.5 to even") << qint64(7) << qint64(8) << 88;
        QTest::newRow("3 of 8: 37.5 to even") << qint64(3) << qint64(8) << 38;
        QTest::newRow("5 of 8: 62.5 to even") << qint64(5) << qint64(8) << 62;
        QTest::newRow("1 of 3") << qint64(1) << qint64(3) << 33;
        QTest::newRow("2 of 3") << qint64(2) << qint64(3) << 67;
        QTest::newRow("100 of 400") << qint64(100) << qint64(400) << 25;
        QTest::newRow("all") << qint64(5) << qint64(5) << 100;
        QTest::newRow("vanished file") << qint64(-1) << qint64(8) << -12;
        QTest::newRow("total 0") << qint64(0) << qint64(0) << 0;
        QTest::newRow("negative total") << qint64(-1) << qint64(-2) << 0;
        QTest::newRow("grew far beyond the total") << (qint64(1) << 62) << qint64(1) << 100;
        QTest::newRow("beyond 32 bits") << (qint64(3) << 32) << (qint64(4) << 32) << 75;
    }
    void progressStepRounding() {
        QFETCH(qint64, size);
        QFETCH(qint64, total);
        QFETCH(int, step);
        QCOMPARE(progressStep(size, total), step);
    }

    void oneFile() {
        Harness h("GET /api/me/"); // the run's service-document read
        const QByteArray bytes = picture("PNG", Qt::red);
        const QString path = h.file(QStringLiteral("Съёмка.png"), bytes);
        h.choose({path});
        QCOMPARE(lockState(h.main()), kUnlocked);
        ui(h.links()).bbcodeArea->setPlainText(QStringLiteral("old bbcode"));
        ui(h.links()).directArea->setPlainText(QStringLiteral("old links"));

        QString during;
        QString memosDuring;
        h.whileHeld([&] {
            during = lockState(h.main());
            memosDuring = ui(h.links()).bbcodeArea->toPlainText() + ui(h.links()).directArea->toPlainText();
        });
        h.upload();

        QCOMPARE(during, kLocked);
        QVERIFY(memosDuring.isEmpty());
        QVERIFY(h.dialogs().notices().isEmpty() && h.dialogs().errors().isEmpty());
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(1));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("S'yomka.png"));
        QCOMPARE(QByteArray::fromStdString(photos[0].bytes), bytes);

        QCOMPARE(lockState(h.main()), kUnlockedNoUpload);
        QCOMPARE(ui(h.main()).progressBar->value(), 0);
        QCOMPARE(ui(h.main()).progressBar->maximum(), 50); // the design range
        // The view is emptied, so a second click cannot store the same photo again.
        QVERIFY(ui(h.main()).pathField->text().isEmpty());
        QVERIFY(!ui(h.main()).uploadButton->isEnabled());
        QCOMPARE(h.windows.state.linkIndex, 1);
        QVERIFY(h.links().isVisible());
        const QString original = ui(h.links()).originalField->text();
        QVERIFY2(original.endsWith(QLatin1String("/orig.jpg")), qPrintable(original));
        QCOMPARE(QGuiApplication::clipboard()->text(), original);
        QCOMPARE(h.windows.state.originalLinks.at(1), original);
        QCOMPARE(ui(h.links()).pageField->text(), h.windows.state.pageLinks.at(1));
        QVERIFY(ui(h.links()).bbcodeArea->toPlainText().contains(h.windows.state.mediumLinks.at(1)));
        QCOMPARE(h.lastAlbum(), kAlbum);
        QCOMPARE(entries(h.programDir()), QStringList{QStringLiteral("config.ini")});
        QCOMPARE(readAll(path), bytes);
    }

    // Three files of 100, 100 and 200 bytes; the user selects the third one while the first is
    // being sent, and, in the second row, the second post fails.
    void threeFiles_data() {
        QTest::addColumn<bool>("secondFails");
        QTest::newRow("all sent") << false;
        QTest::newRow("second post fails") << true;
    }
    void threeFiles() {
        QFETCH(bool, secondFails);
        Harness h("POST " + Harness::photosPrefix().toUtf8());
        const QList<QByteArray> bytes{picture("PNG", Qt::red, 100), picture("PNG", Qt::green, 100),
                                      picture("PNG", Qt::blue, 200)};
        for (const QByteArray& b : bytes)
            QVERIFY(!QImage::fromData(b, "PNG").isNull());
        const QStringList paths{h.file(QStringLiteral("а.png"), bytes[0]),
                                h.file(QStringLiteral("б.png"), bytes[1]),
                                h.file(QStringLiteral("в.png"), bytes[2])};
        h.choose(paths);
        QCOMPARE(h.queue(), paths);

        QList<int> steps;
        QObject::connect(ui(h.main()).progressBar, &QProgressBar::valueChanged, [&](int value) {
            steps << value;
            if (secondFails && value == 25) {
                photoservice::Fault failure;
                failure.status = 500;
                h.setFault(h.photosPrefix(), failure);
            }
        });
        // The reply to the first post waits at the gate until the third entry has been clicked.
        QStringList queueWhenClicked;
        h.whileHeld([&] {
            queueWhenClicked = h.queue();
            ui(h.main()).fileList->setCurrentRow(2);
            h.main().previewSelectedFile();
        });
        QString lockedDuringSteps;
        QObject::connect(ui(h.main()).progressBar, &QProgressBar::valueChanged,
                         [&] { lockedDuringSteps += lockState(h.main()) + QLatin1Char(';'); });
        h.upload();

        QCOMPARE(queueWhenClicked, paths);
        // Steps of 25, 25 and 50 from 0, then back to 0 once the window is unlocked.
        QCOMPARE(steps, (QList<int>{25, 50, 100, 0}));
        QCOMPARE(lockedDuringSteps, QString(kLockedMulti + ";").repeated(3) + kUnlockedNoUpload + ";");
        const auto photos = h.photos();
        const QStringList sentNames =
            secondFails
                ? QStringList{QStringLiteral("a.png"), QStringLiteral("v.png")}
                : QStringList{QStringLiteral("a.png"), QStringLiteral("b.png"), QStringLiteral("v.png")};
        QCOMPARE(photos.size(), size_t(sentNames.size()));
        for (size_t i = 0; i < photos.size(); ++i)
            QCOMPARE(QString::fromStdString(photos[i].filename), sentNames[qsizetype(i)]);
        QCOMPARE(QByteArray::fromStdString(photos.back().bytes), bytes[2]);
        if (secondFails) {
            // The file, then why in Russian, then the service's status line.
            QCOMPARE(
                h.dialogs().notices(),
                QStringList{QStringLiteral("Файл b.png не удалось загрузить.\nОшибка на сервере. Попробуйте "
                                           "позже.\nHTTP/1.1 500 Internal Server Error")});
            QCOMPARE(h.dialogs().boxes.last().caption, h.test->env.applicationTitle());
        } else {
            QVERIFY(h.dialogs().notices().isEmpty() && h.dialogs().errors().isEmpty());
        }

        // The photo of the last file is in the last entry the run wrote.
        const int sent = int(sentNames.size());
        QCOMPARE(h.windows.state.linkIndex, sent);
        QVERIFY(h.windows.state.pageLinks.at(sent).contains(QString::fromStdString(photos.back().id)));
        QVERIFY(h.windows.state.pageLinks.at(sent + 1).isEmpty());
        QCOMPARE(QGuiApplication::clipboard()->text(), h.windows.state.originalLinks.at(sent));
        QCOMPARE(ui(h.links()).directArea->toPlainText().count(QLatin1String("/M.jpg")), sent);

        QVERIFY(h.queue().isEmpty());
        QCOMPARE(ui(h.main()).preview->pixmap().toImage(), h.windows.state.defaultPreview.toImage());
        QCOMPARE(lockState(h.main()), kUnlockedNoUpload);
        QCOMPARE(ui(h.main()).progressBar->maximum(), 100);
        QVERIFY(h.links().isVisible());
        QCOMPARE(entries(h.programDir()), QStringList{QStringLiteral("config.ini")});
    }

    void bmpConversion_data() {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<bool>("converted");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("True is not on") << "True" << false;
        QTest::newRow("off") << "false" << false;
    }
    void bmpConversion() {
        QFETCH(QString, flag);
        QFETCH(bool, converted);
        Harness h;
        writeSetting(h.programDir(), QStringLiteral("ConvertToJPG"), flag);
        QImage image(QSize(8, 6), QImage::Format_RGB32);
        image.fill(QColor(200, 30, 40));
        const QString path = h.files.path() + QStringLiteral("/Фото.BMP");
        QVERIFY(image.save(path, "BMP"));
        const QByteArray bmp = readAll(path);
        h.choose({path});
        h.upload();

        QVERIFY(h.dialogs().notices().isEmpty() && h.dialogs().errors().isEmpty());
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(1));
        const QByteArray sent = QByteArray::fromStdString(photos[0].bytes);
        QCOMPARE(QString::fromStdString(photos[0].contentType), QStringLiteral("image/jpeg"));
        if (converted) {
            QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("Foto.jpg"));
            QVERIFY(sent.startsWith("\xFF\xD8\xFF"));
            const QImage decoded = QImage::fromData(sent, "JPEG");
            QCOMPARE(decoded.size(), image.size());
            QVERIFY(qAbs(decoded.pixelColor(3, 3).red() - 200) < 12);
        } else {
            QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("Foto.BMP"));
            QCOMPARE(sent, bmp);
        }
        QCOMPARE(readAll(path), bmp);
        QCOMPARE(entries(h.programDir()), QStringList{QStringLiteral("config.ini")});
    }

    void noFiles() {
        Harness h;
        ui(h.links()).originalField->setText(QStringLiteral("http://earlier/orig.jpg"));
        QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
        {
            const QSignalBlocker blocker(ui(h.main()).pathField);
            ui(h.main()).pathField->setText(QStringLiteral("/typed/by/hand.jpg"));
        }
        h.upload();

        QVERIFY(h.dialogs().notices().isEmpty() && h.dialogs().errors().isEmpty());
        QCOMPARE(h.service.albumTitles(kLogin.toStdString()), std::vector<std::string>{kAlbum.toStdString()});
        QVERIFY(h.photos().empty());
        QCOMPARE(h.lastAlbum(), kAlbum);
        // Nothing was accepted, so there are no links to show.
        QVERIFY(!h.links().isVisible());
        // ... and the clipboard keeps what the user had there.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
        QCOMPARE(h.windows.state.linkIndex, 0);
        QCOMPARE(lockState(h.main()), kUnlocked);
        QCOMPARE(entries(h.programDir()), QStringList{QStringLiteral("config.ini")});
    }

    // A photo streams from the user's own file: the program folder sees no copy of it. Only a
    // BMP converted to JPEG is written there for the time of its post.
    void sentFromTheUsersFile_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("convert");
        QTest::newRow("jpeg") << "photo.jpg" << false;
        QTest::newRow("bmp sent as it is") << "photo.bmp" << false;
        QTest::newRow("bmp converted") << "photo.bmp" << true;
    }
    void sentFromTheUsersFile() {
        QFETCH(QString, name);
        QFETCH(bool, convert);
        Harness h("POST " + Harness::photosPrefix().toUtf8());
        if (convert)
            writeSetting(h.programDir(), QStringLiteral("ConvertToJPG"), QStringLiteral("true"));
        const QString path =
            h.file(name, picture(name.endsWith(QLatin1String(".bmp")) ? "BMP" : "JPEG", Qt::red));
        h.select({path});
        // The program folder as it is while the service's reply to the post is held back.
        std::optional<QStringList> duringPost;
        h.whileHeld([&] { duringPost = entries(h.programDir()); });
        h.upload();

        QVERIFY(h.dialogs().boxes.isEmpty());
        QCOMPARE(int(h.photos().size()), 1);
        QVERIFY2(duringPost.has_value(), "the reply to the post was never held");
        const bool copySeen = std::any_of(duringPost->cbegin(), duringPost->cend(), [](const QString& entry) {
            return entry.startsWith(QLatin1String(".staging-"));
        });
        QCOMPARE(copySeen, convert);
        QCOMPARE(entries(h.programDir()), QStringList{QStringLiteral("config.ini")});
    }

    // A run that starts while the links window is open adds to it, in the size the user chose
    // there; with Clipboard=codes the clipboard gets that run's codes in that size, and the
    // window's "Мои загрузки" opens the history, which has both photos.
    void linksAccumulateInTheChosenSize() {
        Harness h;
        writeSetting(h.programDir(), QStringLiteral("Clipboard"), QStringLiteral("codes"));
        h.choose({h.file(QStringLiteral("a.png"), picture("PNG", Qt::red))});
        h.upload();
        QVERIFY(h.links().isVisible());
        QTest::mouseClick(ui(h.links()).largeSizeLink, Qt::LeftButton);
        h.choose({h.file(QStringLiteral("b.png"), picture("PNG", Qt::blue))});
        h.upload();

        const QList<AcceptedPhoto> photos = h.links().photos();
        QCOMPARE(photos.size(), 2);
        QCOMPARE(photos[1].fileName, QStringLiteral("b.png"));
        const QList<CodedPhoto> coded = codedPhotos(photos, LinkSize::Large);
        QVERIFY(!coded[0].image.isEmpty() && !coded[1].image.isEmpty());
        QCOMPARE(ui(h.links()).bbcodeArea->toPlainText(),
                 makeCodes(CodeKind::BBCode, coded).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        QCOMPARE(QGuiApplication::clipboard()->text(), makeCodes(CodeKind::BBCode, coded.mid(1)));

        auto* history = h.links().findChild<QPushButton*>(QStringLiteral("historyButton"));
        QVERIFY(history != nullptr);
        QTest::mouseClick(history, Qt::LeftButton);
        QVERIFY(h.windows.history->isVisible());
        h.windows.history->hide();
    }

    // Markup in an album name is a title like any other; a character no XML can carry is named
    // to the user before anything is sent.
    void albumNames_data() {
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("error");
        QTest::newRow("markup") << QStringLiteral("Tom & Jerry <3 \"best\"") << QString();
        QTest::newRow("bell") << QStringLiteral("Звон\x07") << QStringLiteral("U+0007");
    }
    void albumNames() {
        QFETCH(QString, album);
        QFETCH(QString, error);
        Harness h;
        const QString path = h.file(QStringLiteral("a.png"), picture("PNG", Qt::red));
        h.select({path});
        ui(h.main()).albumBox->setEditText(album);
        h.upload();

        if (error.isEmpty()) {
            QVERIFY2(h.dialogs().boxes.isEmpty(), qPrintable(h.dialogs().boxes.value(0).text));
            QCOMPARE(h.service.photos(kLogin.toStdString(), album.toStdString()).size(), size_t(1));
            return;
        }
        QCOMPARE(h.dialogs().errors().size(), 1);
        QVERIFY2(
            h.dialogs().errors().first().startsWith(QStringLiteral("Сервер не примет название альбома «")) &&
                h.dialogs().errors().first().contains(error),
            qPrintable(h.dialogs().errors().first()));
        QCOMPARE(h.service.albumTitles(kLogin.toStdString()), std::vector<std::string>{});
        QCOMPARE(h.main().selection(), QStringList{path});
    }

    // Where a photo was taken stays on the user's machine: the Exif GPS block, the XMP and the
    // IPTC location leave the copy that is sent, and nothing else changes. Off, or for a photo
    // that tells no place, the file goes byte for byte.
    void locationStaysHome_data() {
        QTest::addColumn<bool>("located");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("stripped");
        QTest::newRow("located, no setting") << true << QString() << true;
        QTest::newRow("located, off") << true << QStringLiteral("false") << false;
        QTest::newRow("no location") << false << QString() << false;
    }
    void locationStaysHome() {
        QFETCH(bool, located);
        QFETCH(QString, setting);
        QFETCH(bool, stripped);
        Harness h;
        if (!setting.isEmpty())
            writeSetting(h.programDir(), QStringLiteral("StripLocation"), setting);
        const QString path = h.file(QStringLiteral("phone.jpg"), picture("JPEG", Qt::red));
        {
            Exiv2::XmpParser::initialize();
            std::unique_ptr<Exiv2::Image> image(Exiv2::ImageFactory::open(path.toStdString()).release());
            image->readMetadata();
            image->exifData()["Exif.Image.Model"] = "Phone 12";
            image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
            if (located) {
                image->exifData()["Exif.GPSInfo.GPSLatitudeRef"] = "N";
                image->exifData()["Exif.GPSInfo.GPSLatitude"] = "55/1 45/1 0/1";
                image->xmpData()["Xmp.photoshop.City"] = "Москва";
                image->xmpData()["Xmp.exif.GPSLongitude"] = "37,37.0E";
                image->iptcData()["Iptc.Application2.City"] = "Moskva";
            }
            image->xmpData()["Xmp.dc.title"] = "Прогулка";
            image->writeMetadata();
        }
        const QByteArray original = readAll(path);
        h.select({path});
        h.upload();

        QVERIFY2(h.dialogs().boxes.isEmpty(), qPrintable(h.dialogs().boxes.value(0).text));
        QCOMPARE(h.photos().size(), size_t(1));
        const QByteArray sent = QByteArray::fromStdString(h.photos()[0].bytes);
        QCOMPARE(readAll(path), original);
        if (!stripped) {
            QCOMPARE(sent, original);
            return;
        }
        std::unique_ptr<Exiv2::Image> image(
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(sent.constData()),
                                      long(sent.size()))
                .release());
        image->readMetadata();
        QStringList keys;
        for (const auto& d : image->exifData())
            keys << QString::fromStdString(d.key());
        for (const auto& d : image->xmpData())
            keys << QString::fromStdString(d.key());
        for (const auto& d : image->iptcData())
            keys << QString::fromStdString(d.key());
        for (const QString& key : keys)
            QVERIFY2(!key.contains(QLatin1String("GPS")) && !key.contains(QLatin1String("City")),
                     qPrintable(key));
        QVERIFY(keys.contains(QStringLiteral("Exif.Image.Model")));
        QVERIFY(keys.contains(QStringLiteral("Exif.Image.Orientation")));
        QVERIFY(keys.contains(QStringLiteral("Xmp.dc.title")));
        // The image data is the same: the pictures decode alike, pixel for pixel.
        QCOMPARE(QImage::fromData(sent, "JPEG"), QImage::fromData(original, "JPEG"));
        QVERIFY(sent.size() < original.size());
    }

    // A HEIC or AVIF photo goes up as an upright JPEG named for it, unless the setting says to
    // send it as it is; the user's file is never touched.
    void heifIsSentAsUprightJpeg_data() {
        QTest::addColumn<int>("coding");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("converted");
        QTest::newRow("heic, no setting") << int(heif_compression_HEVC) << QString() << true;
        QTest::newRow("avif, on") << int(heif_compression_AV1) << QStringLiteral("true") << true;
        QTest::newRow("heic, off") << int(heif_compression_HEVC) << QStringLiteral("false") << false;
    }
    void heifIsSentAsUprightJpeg() {
        QFETCH(int, coding);
        QFETCH(QString, setting);
        QFETCH(bool, converted);
        Harness h;
        if (!setting.isEmpty())
            writeSetting(h.programDir(), QStringLiteral("ConvertHeifToJPG"), setting);
        const QByteArray heif = sidewaysHeifOf(markedPicture(80, 60), heif_compression_format(coding));
        const QString path = h.file(QStringLiteral("IMG_0001.HEIC"), heif);
        h.select({path});
        h.upload();

        QVERIFY2(h.dialogs().boxes.isEmpty(), qPrintable(h.dialogs().boxes.value(0).text));
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(1));
        const QByteArray sent = QByteArray::fromStdString(photos[0].bytes);
        QCOMPARE(readAll(path), heif);
        if (!converted) {
            QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("IMG_0001.HEIC"));
            QCOMPARE(sent, heif);
            return;
        }
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("IMG_0001.jpg"));
        QVERIFY(sent.startsWith("\xFF\xD8\xFF"));
        const QImage jpeg = QImage::fromData(sent, "JPEG");
        // Turned a quarter clockwise: the white quarter is now the top right one.
        QCOMPARE(jpeg.size(), QSize(60, 80));
        QVERIFY(jpeg.pixelColor(45, 20).lightness() > 200);
        QVERIFY(jpeg.pixelColor(15, 20).lightness() < 100);
        QVERIFY(jpeg.pixelColor(45, 60).lightness() < 100);
    }

    // "Конвертировать BMP в JPG" is read for every file: turned on while the first BMP goes, it
    // counts from the second.
    void conversionSettingCountsFromTheNextFile() {
        Harness h("POST " + Harness::photosPrefix().toUtf8());
        writeSetting(h.programDir(), QStringLiteral("ConvertToJPG"), QStringLiteral("false"));
        const QStringList paths{h.file(QStringLiteral("one.bmp"), picture("BMP", Qt::red)),
                                h.file(QStringLiteral("two.bmp"), picture("BMP", Qt::blue))};
        h.select(paths);
        h.whileHeld(
            [&] { writeSetting(h.programDir(), QStringLiteral("ConvertToJPG"), QStringLiteral("true")); });
        h.upload();

        QVERIFY(h.dialogs().boxes.isEmpty());
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("one.bmp"));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("two.jpg"));
        QVERIFY(QByteArray::fromStdString(photos[1].bytes).startsWith("\xFF\xD8\xFF"));
    }

    // Esc -> "Да" while a quick-upload album is set and a file was sent during the run: the run
    // stays stopped, nothing was accepted so no links window opens, and the sent file waits in
    // the list with the ones not sent.
    void stoppedRunStaysStopped() {
        Harness h("POST " + Harness::photosPrefix().toUtf8());
        writeSetting(h.programDir(), QStringLiteral("FastAlbum"), kAlbum);
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)),
                                h.file(QStringLiteral("2.png"), picture("PNG", Qt::green))};
        const QString extra = h.file(QStringLiteral("3.png"), picture("PNG", Qt::blue));
        h.choose(paths);
        h.dialogs().answers = {true};
        h.whileHeld([&] {
            h.main().receiveSentFiles({extra});
            QTest::keyClick(&h.main(), Qt::Key_Escape);
        });
        h.upload();

        QCOMPARE(h.dialogs().questions(), QStringList{QStringLiteral("Остановить загрузку?")});
        QVERIFY(!h.links().isVisible());
        QVERIFY(!ui(h.main()).quickUploadTimer->isActive());
        QCOMPARE(h.main().selection(), paths + QStringList{extra});
    }

    // A path typed or pasted into the path field is sent as if the dialog had chosen it.
    void typedPathIsSent() {
        Harness h;
        const QString path = h.file(QStringLiteral("typed.png"), picture("PNG", Qt::red));
        QLineEdit* field = ui(h.main()).pathField;
        field->setFocus();
        QTest::keyClicks(field, path);
        QVERIFY(ui(h.main()).uploadButton->isEnabled());
        h.upload();

        QVERIFY(h.dialogs().boxes.isEmpty());
        const auto photos = h.photos();
        QCOMPARE(int(photos.size()), 1);
        QCOMPARE(QString::fromStdString(photos.front().filename), QStringLiteral("typed.png"));
        QVERIFY(h.links().isVisible());
        QVERIFY(ui(h.links()).originalField->text().endsWith(QLatin1String("/orig.jpg")));
        QCOMPARE(QGuiApplication::clipboard()->text(), ui(h.links()).originalField->text());
    }

    // An album that exists already is used, not created again.
    void existingAlbum() {
        Harness h;
        const std::string id = h.service.addAlbum(kLogin.toStdString(), kAlbum.toStdString());
        h.choose({h.file(QStringLiteral("a.png"), picture("PNG", Qt::red))});
        h.upload();
        QCOMPARE(h.service.albumTitles(kLogin.toStdString()).size(), size_t(1));
        QCOMPARE(h.service.albumPhotos(id).size(), size_t(1));
    }

    // An error that ends the run is reported while the window is still locked; then the window
    // is handed back and nothing else of the run's end happens.
    // A revoked sign-in, met at the run's first read or on a post: the photos already accepted
    // keep their links, and the sign-in window opens with a short notice instead of an error.
    void refusedSignInOpensTheSignIn_data() {
        QTest::addColumn<int>("accepted");
        QTest::newRow("first read") << 0;
        QTest::newRow("second post") << 1;
    }
    void refusedSignInOpensTheSignIn() {
        QFETCH(int, accepted);
        Harness h;
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)),
                                h.file(QStringLiteral("2.png"), picture("PNG", Qt::green))};
        h.choose(paths);
        photoservice::Fault refused;
        refused.status = 401;
        if (accepted == 0)
            h.setFault(QStringLiteral("/api/me/"), refused);
        // The bar moves once the first photo is in: the second post is refused.
        QObject::connect(ui(h.main()).progressBar, &QProgressBar::valueChanged, [&](int value) {
            if (accepted > 0 && value > 0)
                h.setFault(h.photosPrefix(), refused);
        });
        h.upload();

        QVERIFY(h.dialogs().errors().isEmpty());
        QCOMPARE(
            h.dialogs().notices(),
            QStringList{QStringLiteral("Сервер не принял вход: войдите снова.\nHTTP/1.1 401 Unauthorized")});
        QVERIFY(h.windows.signIn->isVisible());
        QVERIFY(h.windows.state.accessToken.isEmpty());
        QCOMPARE(int(h.photos().size()), accepted);
        QCOMPARE(h.links().isVisible(), accepted > 0);
        QCOMPARE(lockState(h.main()), kUnlocked);
    }

    void errorEndsRun() {
        Harness h;
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)),
                                h.file(QStringLiteral("2.png"), picture("PNG", Qt::green)),
                                h.file(QStringLiteral("3.png"), picture("PNG", Qt::blue))};
        h.select(paths);
        photoservice::Fault broken;
        broken.status = 500;
        h.setFault(QStringLiteral("/api/me/"), broken);
        ui(h.links()).originalField->setText(QStringLiteral("before"));
        h.links().hide();

        QString atReport;
        h.dialogs().onBox = [&](const RecordingDialogs::Box& box) {
            if (box.kind == RecordingDialogs::Kind::ErrorReport)
                atReport = lockState(h.main());
        };
        h.upload();

        QCOMPARE(h.dialogs().errors().size(), 1);
        QCOMPARE(h.dialogs().boxes.size(), 1);
        QCOMPARE(atReport, kLockedMulti);
        // What happened and what to do, in Russian, then the service's own status line.
        QVERIFY2(h.dialogs().errors().first().startsWith(
                     QStringLiteral("Ошибка на сервере. Попробуйте позже.\n")) &&
                     h.dialogs().errors().first().contains(QLatin1String("500")),
                 qPrintable(h.dialogs().errors().first()));
        QCOMPARE(lockState(h.main()), kUnlocked);
        QCOMPARE(int(h.photos().size()), 0);
        QCOMPARE(h.queue(), paths);
        QVERIFY(!h.links().isVisible());
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
        QCOMPARE(h.lastAlbum(), QStringLiteral("<none>"));
        QVERIFY2(entries(h.programDir()).isEmpty(),
                 qPrintable(entries(h.programDir()).join(QLatin1Char(','))));
    }

    // A settings file that cannot be written costs no links: they are shown and copied first,
    // and the failure is reported after them.
    void linksBeforeSettingsFailure() {
        Harness h;
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)),
                                h.file(QStringLiteral("2.png"), picture("PNG", Qt::green))};
        h.select(paths);
        QVERIFY(QDir().mkdir(h.programDir() + QStringLiteral("config.ini"))); // cannot be written as a file
        bool linksShownAtReport = false;
        QString atReport;
        h.dialogs().onBox = [&](const RecordingDialogs::Box& box) {
            if (box.kind != RecordingDialogs::Kind::ErrorReport)
                return;
            linksShownAtReport = h.links().isVisible();
            atReport = lockState(h.main());
        };
        h.upload();

        QCOMPARE(
            h.dialogs().errors(),
            QStringList{QStringLiteral("Не удалось записать файл ") + h.programDir() +
                        QStringLiteral(
                            "config.ini. Проверьте, что в эту папку можно писать и на диске есть место.")});
        QVERIFY(linksShownAtReport);
        QCOMPARE(atReport, kUnlockedNoUpload);
        QCOMPARE(int(h.photos().size()), 2);
        QCOMPARE(QGuiApplication::clipboard()->text(), ui(h.links()).originalField->text());
        QVERIFY(ui(h.links()).originalField->text().endsWith(QLatin1String("/orig.jpg")));
        QCOMPARE(ui(h.links()).directArea->toPlainText().count(QLatin1Char('\n')), 2);
    }

    // A file that cannot be read or copied is told about by name and skipped; the files
    // before and after it are sent and their links kept, and the file itself stays as it was.
    // A next file that cannot be previewed is sent all the same; the service, which takes only
    // images, refuses it, and the program names it as a file that could not be uploaded.
    void unreadableFileIsSkipped_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("named pipe") << "fifo"
                                    << "это не обычный файл";
        QTest::newRow("folder") << "folder"
                                << "это не обычный файл";
        QTest::newRow("deleted after choosing") << "gone"
                                                << "файл не найден";
        QTest::newRow("no picture: sent and refused, preview kept") << "junk"
                                                                    << "";
        QTest::newRow("no read permission") << "unreadable" << kNoAccess;
        QTest::newRow("folder without search permission") << "locked folder" << kNoAccess;
        QTest::newRow("path longer than PATH_MAX") << "deep"
                                                   << "слишком длинное имя файла";
    }
    void unreadableFileIsSkipped() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        // Root reads a file whatever its mode says.
        if ((kind == QLatin1String("unreadable") || kind == QLatin1String("locked folder")) &&
            rowRanAsUnprivilegedUser())
            return;
        Harness h;
        const QString locked = h.files.path() + QStringLiteral("/locked");
        QString middle =
            (kind == QLatin1String("locked folder") ? locked : h.files.path()) + QStringLiteral("/2.png");
        const QByteArray middleBytes =
            kind == QLatin1String("junk") ? QByteArray("not a picture") : picture("PNG", Qt::green);
        std::unique_ptr<DeepFile> deep;
        // Gives the user back what the row took away, so that the folders can be removed.
        const auto restoreModes = [&] {
            QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            if (kind == QLatin1String("unreadable"))
                QFile::setPermissions(middle, QFile::ReadOwner | QFile::WriteOwner);
        };
        const auto restore = qScopeGuard(restoreModes);
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(middle).constData(), 0600), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(middle));
        } else if (kind == QLatin1String("junk")) {
            writeAll(middle, middleBytes);
        } else if (kind == QLatin1String("unreadable")) {
            writeAll(middle, middleBytes);
            QVERIFY(QFile::setPermissions(middle, QFileDevice::Permissions()));
        } else if (kind == QLatin1String("locked folder")) {
            QVERIFY(QDir().mkdir(locked));
            writeAll(middle, middleBytes);
            QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner));
        } else if (kind == QLatin1String("deep")) {
            deep = std::make_unique<DeepFile>(h.files.path(), "2.png", middleBytes);
            middle = deep->path();
        }
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)), middle,
                                h.file(QStringLiteral("3.png"), picture("PNG", Qt::blue))};
        h.select(paths);
        h.upload();

        QVERIFY2(h.dialogs().errors().isEmpty(), qPrintable(h.dialogs().errors().join(QLatin1Char('|'))));
        const QString notice =
            cause.isEmpty()
                ? QStringLiteral("Файл 2.png не удалось загрузить.\nЭто не изображение, "
                                 "которое принимает сервер: JPEG, PNG, GIF, BMP, "
                                 "WebP, HEIC или AVIF.\nHTTP/1.1 415 Unsupported "
                                 "Media Type")
                : QStringLiteral("Файл ") + middle + QStringLiteral(" не удалось загрузить: ") + cause;
        QCOMPARE(h.dialogs().notices(), QStringList{notice});
        const auto photos = h.photos();
        QCOMPARE(int(photos.size()), 2);
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("1.png"));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("3.png"));
        QVERIFY(h.queue().isEmpty());
        QVERIFY(h.links().isVisible());
        QCOMPARE(ui(h.links()).directArea->toPlainText().count(QLatin1Char('\n')), 2);
        QCOMPARE(h.lastAlbum(), kAlbum);
        QVERIFY2(entries(h.programDir()) == QStringList{QStringLiteral("config.ini")},
                 qPrintable(entries(h.programDir()).join(QLatin1Char(','))));
        if (kind != QLatin1String("fifo") && kind != QLatin1String("folder") &&
            kind != QLatin1String("gone")) {
            restoreModes();
            QCOMPARE(deep ? deep->bytes() : readAll(middle), middleBytes);
        }
    }

    // A BMP converted to JPEG is the one file a run writes. When that copy cannot be written (a
    // cache folder the user may not write to, a disk that fills up) the file is told about by
    // name and skipped, and the files before and after it are sent. A name that outgrows what a
    // file name may hold once transliterated cuts only the copy's name on disk: the photo keeps
    // its full name.
    void convertedCopyNotWritten_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause"); // empty: the copy is written and sent
        QTest::newRow("cache folder not writable") << "no access" << kNoAccess;
        QTest::newRow("disk full while the copy is written") << "full"
                                                             << "не удалось преобразовать BMP в JPEG";
        QTest::newRow("name over 255 bytes once transliterated") << "long name"
                                                                 << "";
    }
    void convertedCopyNotWritten() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        const bool installed = kind == QLatin1String("no access");
        const bool full = kind == QLatin1String("full");
        // Root writes into any folder; a limit on file sizes stays out of this process and its log.
        if ((installed && rowRanAsUnprivilegedUser()) || (full && rowRanInChildProcess()))
            return;
        Harness h;
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString cache = home.path() + QStringLiteral("/cache");
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        const auto restore = qScopeGuard([&] {
            oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
            oldCache.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", oldCache);
            oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
            QFile::setPermissions(cache, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });
        if (installed) {
            // An installed program stages its copies in $XDG_CACHE_HOME/kvorbel/, which cannot be
            // made in a folder the user may only read.
            QVERIFY(QDir().mkdir(cache));
            QVERIFY(QFile::setPermissions(cache, QFile::ReadOwner | QFile::ExeOwner));
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
            qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
            qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
            h.test->env.executablePath = QStringLiteral("/opt/kvorbel-absent/kvorbel");
        }
        const QString settings = h.test->env.programDir();
        writeSetting(settings, QStringLiteral("ConvertToJPG"), QStringLiteral("true"));

        // Noise, whose JPEG is far larger than the file size limit below; a plain colour otherwise.
        const QImage image = full ? noise(512, 512) : solid(8, 6, QColor(200, 30, 40));
        const QString middle =
            h.files.path() + QLatin1Char('/') +
            (kind == QLatin1String("long name") ? QString(120, QChar(u'щ')) : QStringLiteral("2")) +
            QStringLiteral(".bmp");
        QVERIFY(image.save(middle, "BMP"));
        const QByteArray bmp = readAll(middle);
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)), middle,
                                h.file(QStringLiteral("3.png"), picture("PNG", Qt::blue))};
        h.select(paths);
        if (full) {
            // This process runs this row alone: from here on its files may grow to 64 KiB and no
            // further, and a write past that fails as one on a full disk does instead of ending the
            // process. The settings fit well within the limit; the converted noise does not.
            constexpr rlim_t kFileSizeLimit = 64 * 1024;
            QVERIFY(jpegSize(image) > qint64(2 * kFileSizeLimit));
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
            limit.rlim_cur = kFileSizeLimit;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        h.upload();

        QVERIFY2(h.dialogs().errors().isEmpty(), qPrintable(h.dialogs().errors().join(QLatin1Char('|'))));
        QCOMPARE(h.dialogs().notices(), cause.isEmpty()
                                            ? QStringList()
                                            : QStringList{QStringLiteral("Файл ") + middle +
                                                          QStringLiteral(" не удалось загрузить: ") + cause});
        const auto photos = h.photos();
        QStringList sent;
        for (const photoservice::Photo& photo : photos)
            sent << QString::fromStdString(photo.filename);
        const QStringList sentWhole{QStringLiteral("1.png"),
                                    QStringLiteral("shch").repeated(120) + QStringLiteral(".jpg"),
                                    QStringLiteral("3.png")};
        const QStringList sentExpected =
            cause.isEmpty() ? sentWhole : QStringList{sentWhole[0], sentWhole[2]};
        QCOMPARE(sent, sentExpected);
        if (cause.isEmpty())
            QCOMPARE(QImage::fromData(QByteArray::fromStdString(photos[1].bytes), "JPEG").size(),
                     image.size());
        QVERIFY(h.queue().isEmpty());
        QVERIFY(h.links().isVisible());
        QCOMPARE(ui(h.links()).directArea->toPlainText().count(QLatin1Char('\n')), int(sent.size()));
        QCOMPARE(readSetting(settings, QStringLiteral("LastAlbum"), QStringLiteral("<none>")), kAlbum);
        QCOMPARE(readAll(middle), bmp);
        // No copy is left behind, and none went into the program's own folder.
        QCOMPARE(entries(settings), QStringList{QStringLiteral("config.ini")});
        if (installed) {
            QCOMPARE(entries(cache), QStringList());
            QCOMPARE(entries(h.programDir()), QStringList());
        }
    }

    // A name that grows past what a file name may hold when transliterated still uploads, under
    // its full transliterated name.
    void longTransliteratedName() {
        Harness h;
        const QString name = QString(120, QChar(u'щ')) + QStringLiteral(".png"); // 240 bytes, 484 as "shch"
        const QString path = h.file(name, picture("PNG", Qt::red));
        h.select({path});
        h.upload();
        QVERIFY2(h.dialogs().boxes.isEmpty(), qPrintable(h.dialogs().notices().join(QLatin1Char('|'))));
        const auto photos = h.photos();
        QCOMPARE(int(photos.size()), 1);
        QCOMPARE(QString::fromStdString(photos.front().filename),
                 QStringLiteral("shch").repeated(120) + QStringLiteral(".png"));
    }

    // After a run that broke off in the list mode, the button sends the files still queued.
    void sendAgainAfterError() {
        Harness h;
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red, 100)),
                                h.file(QStringLiteral("2.png"), picture("PNG", Qt::green, 100)),
                                h.file(QStringLiteral("3.png"), picture("PNG", Qt::blue, 200))};
        h.select(paths);
        QObject::connect(ui(h.main()).progressBar, &QProgressBar::valueChanged, [&](int value) {
            if (value == 25) { // the reply to the second post then has no links and ends the run
                photoservice::Fault noLinks;
                noLinks.stripHref = true;
                h.setFault(h.photosPrefix(), noLinks);
            }
        });
        h.upload();
        QCOMPARE(h.dialogs().errors().size(), 1);
        QCOMPARE(h.queue(), paths.mid(2));
        QCOMPARE(ui(h.main()).progressBar->value(), 50);

        QVERIFY(ui(h.main()).uploadButton->isEnabled());
        h.upload();
        QCOMPARE(h.dialogs().errors().size(), 1);
        QCOMPARE(h.photos().size(), size_t(3));
        QVERIFY(h.queue().isEmpty());
        QCOMPARE(h.lastAlbum(), kAlbum);
    }

    // The copy that is sent never takes the place of a file in the program directory, and the
    // run leaves every such file as it was.
    void stagingKeepsProgramFiles_data() {
        QTest::addColumn<QString>("sourceName");
        QTest::addColumn<bool>("inProgramDir");
        QTest::addColumn<QString>("existing");
        QTest::newRow("user file named token") << "token" << false << "token";
        QTest::newRow("user file named config.ini") << "config.ini" << false << "config.ini";
        QTest::newRow("transliterates to a program file") << "токен" << false << "token";
        QTest::newRow("source lies in the program dir") << "photo.png" << true << "photo.png";
        QTest::newRow("copy left by an earlier run") << "ель.png" << false << "el'.png";
    }
    void stagingKeepsProgramFiles() {
        QFETCH(QString, sourceName);
        QFETCH(bool, inProgramDir);
        QFETCH(QString, existing);
        Harness h;
        writeSetting(h.programDir(), QStringLiteral("FastAlbum"), QStringLiteral("Другой"));
        const QByteArray programBytes = "program's own bytes";
        const QByteArray userBytes = picture("PNG", Qt::red);
        // In the program directory the source itself is the file that must stay.
        const bool programFile = existing != QLatin1String("config.ini") && !inProgramDir;
        if (programFile)
            writeAll(h.programDir() + existing, programBytes);
        const QString source =
            (inProgramDir ? h.programDir() : h.files.path() + QLatin1Char('/')) + sourceName;
        writeAll(source, userBytes);
        const QStringList before = entries(h.programDir());
        const QByteArray configBefore = readAll(h.programDir() + QStringLiteral("config.ini"));
        h.select({source});
        h.upload();

        QVERIFY(h.dialogs().notices().isEmpty() && h.dialogs().errors().isEmpty());
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(1));
        QCOMPARE(QByteArray::fromStdString(photos[0].bytes), userBytes);
        QCOMPARE(entries(h.programDir()), before);
        QCOMPARE(readAll(source), userBytes);
        if (existing == QLatin1String("config.ini")) {
            QVERIFY(readAll(h.programDir() + existing).startsWith(configBefore));
            QCOMPARE(readSetting(h.programDir(), QStringLiteral("FastAlbum"), QString()),
                     QStringLiteral("Другой"));
        } else if (programFile) {
            QCOMPARE(readAll(h.programDir() + existing), programBytes);
        }
    }

    // Each photo the service accepts is in the history when the run ends, the newest first,
    // under the user's file name and with the links the links window shows. A history that
    // cannot be written is told about once, with its cause, and the run sends every file.
    void history_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause"); // empty: written
        QTest::newRow("written") << "none"
                                 << "";
        QTest::newRow("not a database") << "text"
                                        << "файл не является базой данных SQLite";
        QTest::newRow("a folder in its place") << "folder"
                                               << "файл не открывается";
    }
    void history() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        Harness h;
        const QString path = h.programDir() + UploadHistory::fileName();
        if (kind == QLatin1String("text"))
            writeAll(path, "my notes\n");
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(path));
        const QStringList names{QStringLiteral("один.png"), QStringLiteral("два.png"),
                                QStringLiteral("три.png")};
        QStringList paths;
        for (const QString& name : names)
            paths << h.file(name, picture("PNG", Qt::red));
        h.select(paths);
        h.upload();

        QCOMPARE(int(h.photos().size()), 3);
        QCOMPARE(ui(h.links()).directArea->toPlainText().count(QLatin1Char('\n')), 3);
        QVERIFY(h.dialogs().errors().isEmpty());
        if (!cause.isEmpty()) {
            QCOMPARE(h.dialogs().notices(),
                     QStringList{QStringLiteral("Не удалось открыть историю загрузок ") + path +
                                 QStringLiteral(": ") + cause +
                                 QStringLiteral(". Загрузка продолжается, ссылки будут в окне ссылок.")});
            if (kind == QLatin1String("text"))
                QCOMPARE(readAll(path), QByteArray("my notes\n"));
            return;
        }
        QVERIFY(h.dialogs().notices().isEmpty());
        const QList<HistoryEntry> entries = UploadHistory(path).entries();
        QCOMPARE(entries.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const HistoryEntry& entry = entries[2 - i];
            QCOMPARE(entry.fileName, names[i]);
            QCOMPARE(entry.album, kAlbum);
            QCOMPARE(entry.run, entries[0].run);
            QCOMPARE(entry.links.page, h.windows.state.pageLinks.at(i + 1));
            QVERIFY(entry.links.renditions.contains(
                RenditionLink{QStringLiteral("orig"), h.windows.state.originalLinks.at(i + 1).chopped(4)}));
        }
        // The next run is a run of its own.
        h.select({paths[0]});
        h.upload();
        const QList<HistoryEntry> after = UploadHistory(path).entries();
        QCOMPARE(after.size(), 4);
        QCOMPARE(after.mid(1), entries);
        QVERIFY(after[0].run != entries[0].run);
    }

    // Two names that transliterate alike are each sent with their own bytes.
    void sameStagedName() {
        Harness h;
        const QByteArray first = picture("JPEG", Qt::red);
        const QByteArray second = picture("JPEG", Qt::blue);
        QVERIFY(first != second);
        const QStringList paths{h.file(QStringLiteral("ель.jpg"), first),
                                h.file(QStringLiteral("эль.jpg"), second)};
        h.choose(paths);
        h.upload();
        QVERIFY(h.dialogs().notices().isEmpty() && h.dialogs().errors().isEmpty());
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("el'.jpg"));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("el'.jpg"));
        QCOMPARE(QByteArray::fromStdString(photos[0].bytes), first);
        QCOMPARE(QByteArray::fromStdString(photos[1].bytes), second);
        QCOMPARE(entries(h.programDir()), QStringList{QStringLiteral("config.ini")});
    }

    // During a run the first entry, the file the run is on, cannot be taken off the list; the
    // others can, and one taken off is not sent while the rest are. The entries are taken off
    // while the run reads the account, before the first file goes.
    void fileRemovedDuringRunIsNotSent_data() {
        QTest::addColumn<QByteArray>("held");
        QTest::newRow("while the account is read") << QByteArray("GET /api/me/");
        QTest::newRow("while the first file goes") << QByteArray("POST " + Harness::photosPrefix().toUtf8());
    }
    void fileRemovedDuringRunIsNotSent() {
        QFETCH(QByteArray, held);
        Harness h(held);
        const QStringList paths{h.file(QStringLiteral("1.png"), picture("PNG", Qt::red)),
                                h.file(QStringLiteral("2.png"), picture("PNG", Qt::green)),
                                h.file(QStringLiteral("3.png"), picture("PNG", Qt::blue))};
        h.choose(paths);
        QListWidget* list = ui(h.main()).fileList;
        QAction* remove = control<QAction>(*list, "removeFromList");
        bool firstRemovable = true;
        QStringList queueAfter;
        h.whileHeld([&] {
            list->clearSelection();
            list->item(0)->setSelected(true);
            firstRemovable = remove->isEnabled();
            list->item(1)->setSelected(true);
            QTest::keyClick(list, Qt::Key_Delete);
            queueAfter = h.main().queuedFiles();
        });
        h.upload();

        QVERIFY(!firstRemovable);
        QCOMPARE(queueAfter, (QStringList{paths[0], paths[2]}));
        QVERIFY2(h.dialogs().errors().isEmpty(), qPrintable(h.dialogs().errors().join(QLatin1Char('|'))));
        QVERIFY(h.dialogs().notices().isEmpty());
        const auto photos = h.photos();
        QCOMPARE(photos.size(), size_t(2));
        QCOMPARE(QString::fromStdString(photos[0].filename), QStringLiteral("1.png"));
        QCOMPARE(QString::fromStdString(photos[1].filename), QStringLiteral("3.png"));
        QVERIFY(h.queue().isEmpty());
        QCOMPARE(h.windows.state.linkIndex, 2);
        QVERIFY(h.links().isVisible());
        QCOMPARE(h.lastAlbum(), kAlbum);
    }
};

KVORBEL_TEST_MAIN(TestUploadRun)
#include "test_upload_run.moc"
