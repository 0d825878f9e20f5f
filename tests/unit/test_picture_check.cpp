/*
 * Makes one file per table row in a fresh temporary folder and compares what `unsendableReason`
 * says about its path with the text expected in that row. The answer is an optional string: no
 * value for a picture that can be sent, a Russian reason otherwise. Qt encodes most of the
 * pictures, the GIF comes from fixed bytes, and the HEIC and AVIF come from the HEIF fixture. The
 * helpers end the whole run with `qFatal` when they can't prepare a file, so a failed setup is
 * never taken for a verdict on the picture.
 */
#include "heif_fixture.h"
#include "test_outcome.h"
#include "unprivileged_child.h"
#include "upload/picture_check.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <optional>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

// A small picture as `format` encodes it, written by Qt.
QByteArray encoded(const char* format) {
    QImage image(QSize(8, 6), QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Saving fails when Qt has no writer for the format. WebP and TIFF come from Qt's separate
    // image format plugins, so a machine without them stops here.
    if (!image.save(&buffer, format))
        qFatal("cannot encode a %s test picture", format);
    return bytes;
}

// A one-pixel GIF, which Qt reads but does not write.
const QByteArray kGif = QByteArray::fromHex("47494638396101000100800000ffffff00000021f90401000000002c0000"
                                            "0000010001000002024401003b");

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A short write counts as a failure too. For an empty array `write` returns 0, which equals
    // the size, so the "empty" row gets through. The destructor closes the file, so its bytes are
    // on disk once this function returns.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
}

} // namespace

// QtTest runs each private slot as a test, but a slot ending in `_data` only fills the table for
// the slot named before that suffix, which then runs once per row.
class TestPictureCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row makes one file (or none) under the given name; the reason is what the file list
    // shows beside it, empty for a picture the host takes.
    void reasons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("PNG") << "a.png"
                             << "png"
                             << "";
        QTest::newRow("JPEG") << "a.jpg"
                              << "jpeg"
                              << "";
        QTest::newRow("WebP") << "a.webp"
                              << "webp"
                              << "";
        QTest::newRow("BMP") << "a.bmp"
                             << "bmp"
                             << "";
        QTest::newRow("GIF") << "a.gif"
                             << "gif"
                             << "";
        QTest::newRow("HEIC") << "a.heic"
                              << "heic"
                              << "";
        QTest::newRow("AVIF") << "a.avif"
                              << "avif"
                              << "";
        // The content decides, not the suffix: a PNG passes under a text name, and the next row
        // has words refused under a picture name.
        QTest::newRow("PNG under a text name") << "notes.txt"
                                               << "png"
                                               << "";
        QTest::newRow("text under a picture name") << "photo.jpg"
                                                   << "text"
                                                   << "не изображение";
        QTest::newRow("empty file") << "empty.png"
                                    << "empty"
                                    << "не изображение";
        QTest::newRow("TIFF, which Qt reads and the host does not take") << "scan.tif"
                                                                         << "tiff"
                                                                         << "не изображение";
        QTest::newRow("folder") << "album.jpg"
                                << "folder"
                                << "это папка";
        // An ordinary open of a pipe for reading waits until somebody opens it for writing, which
        // nobody does here, so a check that simply opened the path would hang this row.
        QTest::newRow("named pipe") << "pipe.png"
                                    << "fifo"
                                    << "это не обычный файл";
        QTest::newRow("missing") << "gone.png"
                                 << "missing"
                                 << "файл не найден";
        QTest::newRow("no read permission") << "locked.png"
                                            << "unreadable"
                                            << "не читается";
    }
    void reasons() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // Root reads a file whatever its mode says.
        if (kind == QLatin1String("unreadable") && rowRanAsUnprivilegedUser())
            return;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(name);
        // For these five kinds the word in the table is also the format name given to Qt. The kind
        // "missing" matches no branch, which leaves the path without a file; a misspelt kind would
        // do the same.
        if (kind == QLatin1String("png") || kind == QLatin1String("jpeg") || kind == QLatin1String("webp") ||
            kind == QLatin1String("bmp") || kind == QLatin1String("tiff"))
            write(path, encoded(kind.toLatin1().constData()));
        else if (kind == QLatin1String("gif"))
            write(path, kGif);
        else if (kind == QLatin1String("heic"))
            write(path, sidewaysHeifOf(markedPicture(16, 12), heif_compression_HEVC));
        else if (kind == QLatin1String("avif"))
            write(path, sidewaysHeifOf(markedPicture(16, 12), heif_compression_AV1));
        else if (kind == QLatin1String("text"))
            write(path, "just some words\n");
        else if (kind == QLatin1String("empty"))
            write(path, {});
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(path));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("unreadable")) {
            write(path, encoded("png"));
            // Taking away all permissions has to follow the write, since it bars the owner as
            // well. The folder can still be removed afterwards, because deleting a file needs
            // rights on its folder, not on the file.
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        }

        const std::optional<QString> found = unsendableReason(path);
        // `value_or` makes a missing reason and an empty one look alike, so this comparison alone
        // would accept a present but empty string. The next one requires that an accepted picture
        // gives no value at all.
        QCOMPARE(found.value_or(QString()), reason);
        QCOMPARE(found.has_value(), !reason.isEmpty());
    }
};

// The class with `Q_OBJECT` is defined in a .cpp file, so the code moc generates for it has to be
// included after it, at the end.
KVORBEL_TEST_GUILESS_MAIN(TestPictureCheck)
#include "test_picture_check.moc"
