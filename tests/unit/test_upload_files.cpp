/*
 * Covers the local file work of an upload: converting bitmaps to JPEG, reading sizes, choosing
 * names, and keeping temporary copies in a staging folder next to the program's files. A staging
 * test creates a StagingArea, reserves a path, writes the file there itself and then has the area
 * or its destructor clean up. The sweep tests build a leftover folder, by hand or through a child
 * process, and call the sweep on the program folder. Listings taken before and after show whether
 * anything else was touched.
 */
#include "test_outcome.h"
#include "upload/bmp_to_jpeg.h"
#include "upload/file_size.h"
#include "upload/staged_names.h"
#include "upload/staging_area.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvorbel;

namespace {

// A failed check returns from this helper only: the test is marked as failed, but the calling slot
// goes on.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so comparing with non-empty content also checks
// that the file is there.
QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList entriesOf(const QString& dir) {
    // Hidden entries must be listed, since staging folders begin with a dot. Sorting by name lets
    // the result be compared with a fixed list.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The file by which the program knows a staging folder as its own.
const QString marker = QStringLiteral(".kvorbel-staging");

// Everything under `dir`, links not followed: each entry's path below `dir`, with a file's
// content or a link's target.
QStringList treeOf(const QString& dir) {
    QStringList lines;
    // Without the flag to follow links, the iterator lists a linked folder but does not enter it.
    // QDir::System is needed for links whose target is gone, which would otherwise be left out.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString path = QDir(dir).relativeFilePath(info.filePath());
        // The link test has to come first: isDir() follows links, so a link to a folder would be
        // listed as a plain folder.
        if (info.isSymLink())
            lines << path + QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isDir())
            lines << path + QLatin1Char('/');
        else
            lines << path + QStringLiteral(" = ") + QString::fromLatin1(readBytes(info.filePath()));
    }
    // QDirIterator promises no order, so two snapshots of the same tree are comparable only after
    // sorting.
    lines.sort();
    return lines;
}

bool isThere(const QString& path) {
    struct stat info {};
    // lstat looks at the entry itself, so a link with no target still counts as present.
    // QFile::exists would follow the link and answer no.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

void makeLink(const QString& target, const QString& link) {
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// A folder left as a run that was killed leaves it: the marker and a staged copy.
void makeLeftover(const QString& folder) {
    // One call makes both the folder and its subfolder "1", the layout that killedRunLeftoverSwept
    // finds after a real run.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/1")));
    writeBytes(folder + QLatin1Char('/') + marker, QByteArray());
    writeBytes(folder + QStringLiteral("/1/photo.jpg"), "staged");
}

// A small picture with distinct colour areas, saved as a Windows bitmap.
QImage testPicture() {
    // Neither side is a multiple of 8, so the JPEG has to end in partly filled blocks. Columns 0
    // to 19 stay red and 20 to 36 turn blue.
    QImage image(37, 23, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 40));
    for (int y = 0; y < 23; ++y)
        for (int x = 20; x < 37; ++x)
            image.setPixel(x, y, qRgb(20, 60, 220));
    return image;
}

// The position of the first two-byte JPEG marker `code` (0xFFxx), or -1.
qsizetype markerAt(const QByteArray& jpeg, unsigned char code) {
    // Looks for the byte pair anywhere in the file. In the compressed picture data a 0xFF byte is
    // followed by a zero byte, so the codes searched for here do not turn up there by chance.
    QByteArray marker("\xFF");
    marker.append(char(code));
    return jpeg.indexOf(marker);
}

} // namespace

// Where a slot holds a StagingArea, the temporary folder is declared before it. The area is
// therefore destroyed first, while the folder around it still exists.
class TestUploadFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void convertsToBaselineJpeg() {
        QTemporaryDir dir;
        const QString bmp = dir.filePath(QStringLiteral("Фото.BMP"));
        const QString jpg = dir.filePath(QStringLiteral("Foto.jpg"));
        QVERIFY(testPicture().save(bmp, "BMP"));
        writeBytes(jpg, QByteArray(100000, 'z')); // an older, larger target is replaced

        QVERIFY(convertBmpToJpeg(bmp, jpg));
        const QByteArray jpeg = readBytes(jpg);
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        // The end marker must be the very last two bytes. If the old 100000-byte target were
        // overwritten without being cut, the file would still end in 'z'.
        QVERIFY(jpeg.endsWith("\xFF\xD9"));
        QVERIFY(markerAt(jpeg, 0xC0) > 0);  // baseline frame
        QCOMPARE(markerAt(jpeg, 0xC2), -1); // not progressive
        // three components: colour, not grey
        const qsizetype sof = markerAt(jpeg, 0xC0);
        // From the start of the frame marker: 2 bytes of marker, 2 of length, 1 of precision, 2 of
        // height and 2 of width, so the number of components is at offset 9.
        QCOMPARE(int(static_cast<unsigned char>(jpeg[sof + 9])), 3);
        // quality 90 scales the first luminance quantizer 16 down to 3 (quality 75 would give 8)
        const qsizetype dqt = markerAt(jpeg, 0xDB);
        QVERIFY(dqt > 0);
        // The table's values begin after 2 bytes of marker, 2 of length and 1 of precision and
        // table number, hence offset 5. Quality 90 means a scale of 200 - 2 * 90 = 20 percent, and
        // (16 * 20 + 50) / 100 is 3 in whole numbers.
        QCOMPARE(int(static_cast<unsigned char>(jpeg[dqt + 5])), 3);

        const QImage back(jpg);
        QCOMPARE(back.size(), QSize(37, 23));
        const QColor left = back.pixelColor(5, 11), right = back.pixelColor(30, 11);
        // JPEG loses some detail, so each channel may be off by up to 11: a red of 200 passes from
        // 189 to 211. The sampled columns 5 and 30 lie well away from the colour edge at 20.
        QVERIFY(qAbs(left.red() - 200) < 12 && qAbs(left.green() - 30) < 12 && qAbs(left.blue() - 40) < 12);
        QVERIFY(qAbs(right.red() - 20) < 12 && qAbs(right.green() - 60) < 12 &&
                qAbs(right.blue() - 220) < 12);
        // Only the source and the target may be left, so the conversion must not leave a working
        // file behind.
        QCOMPARE(entriesOf(dir.path()),
                 QStringList({QStringLiteral("Foto.jpg"), QStringLiteral("Фото.BMP")}));
    }

    void failedConversionLeavesNoTarget_data() {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QString>("targetFolder");
        // The source column holds either bytes to write as they are or a keyword: "bmp" and "wide"
        // stand for pictures the test draws itself, and an empty value means that no source file
        // is made.
        QTest::newRow("not a picture") << QByteArray("BM this is not a bitmap") << "";
        QTest::newRow("no source file") << QByteArray() << "";
        QTest::newRow("target folder missing") << QByteArray("bmp") << "missing/";
        // the encoder itself refuses: its error path must clean up too
        QTest::newRow("too wide for JPEG") << QByteArray("wide") << "";
    }
    void failedConversionLeavesNoTarget() {
        QFETCH(QByteArray, source);
        QFETCH(QString, targetFolder);
        QTemporaryDir dir;
        const QString bmp = dir.filePath(QStringLiteral("in.bmp"));
        // The keywords are tested before the general case, or their letters would be written out
        // as file content. The "wide" picture is a valid bitmap, but JPEG stores the width in 16
        // bits, so 70000 is beyond its limit of 65535.
        if (source == "bmp")
            QVERIFY(testPicture().save(bmp, "BMP"));
        else if (source == "wide")
            QVERIFY(QImage(70000, 1, QImage::Format_RGB32).save(bmp, "BMP"));
        else if (!source.isEmpty())
            writeBytes(bmp, source);
        // Taken once the source exists, so the later comparison shows that the source is still
        // there and that neither a target nor a missing target folder was made.
        const QStringList before = entriesOf(dir.path());
        QVERIFY(
            !convertBmpToJpeg(bmp, dir.path() + QLatin1Char('/') + targetFolder + QStringLiteral("out.jpg")));
        QCOMPARE(entriesOf(dir.path()), before);
    }

    void bmpNames_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("bmp");
        QTest::newRow("lower") << "/home/u/photo.bmp" << true;
        QTest::newRow("upper") << "/home/u/Фото.BMP" << true;
        QTest::newRow("mixed") << "x.BmP" << true;
        // Only the end of the path counts, so ".bmp" in a folder's name must not send a PNG
        // through the conversion.
        QTest::newRow("folder named like a bitmap") << "/home/u/old.bmp/photo.png" << false;
        QTest::newRow("bmp not at the end") << "/home/u/a.bmp.png" << false;
        QTest::newRow("last of two") << "/home/u/a.png.bmp" << true;
        QTest::newRow("no dot") << "/home/u/bmp" << false;
    }
    void bmpNames() {
        QFETCH(QString, path);
        QFETCH(bool, bmp);
        QCOMPARE(isBmpName(path), bmp);
    }

    void jpgNames_data() {
        QTest::addColumn<QString>("staged");
        QTest::addColumn<QString>("converted");
        QTest::newRow("upper") << "Foto.BMP"
                               << "Foto.jpg";
        // Each ".bmp" in the name is replaced, not just the last: "a.bmp.BmP" becomes "a.jpg.jpg".
        // The dot is part of the match, which is why "abmp" stays as it is.
        QTest::newRow("every one, any case") << "a.bmp.BmP"
                                             << "a.jpg.jpg";
        QTest::newRow("no dot, no change") << "abmp"
                                           << "abmp";
    }
    void jpgNames() {
        QFETCH(QString, staged);
        QFETCH(QString, converted);
        QCOMPARE(jpgNameFor(staged), converted);
    }

    void fileSizes() {
        QTemporaryDir dir;
        QCOMPARE(fileSizeOf(dir.filePath(QStringLiteral("none"))), qint64(-1));
        // A folder gives the same -1 as a missing file. An empty file gives 0, so callers must
        // test for a negative size and not for zero.
        QCOMPARE(fileSizeOf(dir.path()), qint64(-1));
        writeBytes(dir.filePath(QStringLiteral(".hidden")), "1234567");
        QCOMPARE(fileSizeOf(dir.filePath(QStringLiteral(".hidden"))), qint64(7));
        writeBytes(dir.filePath(QStringLiteral("empty")), QByteArray());
        QCOMPARE(fileSizeOf(dir.filePath(QStringLiteral("empty"))), qint64(0));

        // above 4 GiB, where the low 32 bits alone would say 5
        const QString sparse = dir.filePath(QStringLiteral("big"));
        // 4294967296 + 5 = 4294967301; a size cut to 32 bits would come back as 5.
        const qint64 size = (qint64(1) << 32) + 5;
        QFile f(sparse);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Growing the file by resize writes no data, so on a file system with sparse files it
        // takes up hardly any space. Where the size is refused, the test is skipped and not
        // failed.
        if (!f.resize(size))
            KVORBEL_SKIP(QStringLiteral("this file system holds no sparse file of that size"));
        f.close();
        QCOMPARE(fileSizeOf(sparse), size);
    }

    // A file the run makes under the name of one of the program's own files lands in the run's
    // own folder, and removing it touches nothing outside that folder.
    void stagingNeverTouchesProgramFiles() {
        QTemporaryDir program;
        const QString programDir = program.path() + QLatin1Char('/');
        writeBytes(programDir + QStringLiteral("config.ini"), "[Options]\r\n");
        writeBytes(programDir + QStringLiteral("token"), "0123456789abcdef0123456789abcdef");
        {
            // The enclosing block ends the area's life before the final checks, so those see the
            // program folder after the destructor has run.
            StagingArea area(programDir);
            QVERIFY(area.isReady());
            QVERIFY(area.folder().startsWith(programDir + QStringLiteral(".staging-")));
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(area.folder()).constData(), &info), 0);
            // The mask drops the file type bits from st_mode. 0700 lets nobody but the owner list
            // or enter the folder.
            QCOMPARE(info.st_mode & 0777, mode_t(0700));

            for (const QString& name : {QStringLiteral("config.ini"), QStringLiteral("token")}) {
                const QString made = area.reserve(name);
                QVERIFY(!made.isEmpty());
                QVERIFY(made.startsWith(area.folder()));
                QVERIFY(made.endsWith(QLatin1Char('/') + name));
                // reserve only hands out a free path; creating the file is up to the caller.
                QVERIFY(!QFile::exists(made));
                writeBytes(made, "picture bytes");
                QVERIFY(area.remove(made));
                QVERIFY(!QFile::exists(made));
            }
            // nothing outside its own folder is removed
            QVERIFY(!area.remove(programDir + QStringLiteral("token")));
            // folder() ends in a slash, so this path begins with the area's own folder and yet
            // leads to the program's token. Comparing the beginning of the path would not be
            // enough to refuse it.
            QVERIFY(!area.remove(area.folder() + QStringLiteral("../token")));
        }
        QCOMPARE(readBytes(programDir + QStringLiteral("config.ini")), QByteArray("[Options]\r\n"));
        QCOMPARE(readBytes(programDir + QStringLiteral("token")),
                 QByteArray("0123456789abcdef0123456789abcdef"));
        // Neither the staging folder nor its marker outlives the area.
        QCOMPARE(entriesOf(programDir), QStringList({QStringLiteral("config.ini"), QStringLiteral("token")}));
    }

    // Two files of one name each get a subfolder of their own, so the second never meets the
    // first, as after a removal that failed; a name too long for the file system is cut down
    // with its extension kept.
    void reservedNamesNeverMeet() {
        QTemporaryDir program;
        const QString programDir = program.path() + QLatin1Char('/');
        StagingArea area(programDir);
        const QString one = area.reserve(QStringLiteral("el'.jpg"));
        QVERIFY(!one.isEmpty());
        // The first file has to exist before the second reserve, or there would be nothing for the
        // second name to collide with.
        writeBytes(one, "first");
        const QString two = area.reserve(QStringLiteral("el'.jpg"));
        QVERIFY(!two.isEmpty());
        QVERIFY(QFileInfo(one).path() != QFileInfo(two).path());
        QCOMPARE(QFileInfo(two).fileName(), QStringLiteral("el'.jpg"));
        QVERIFY(!QFile::exists(two));
        QCOMPARE(readBytes(one), QByteArray("first"));

        const QString longName = QString(300, QLatin1Char('a')) + QStringLiteral(".jpg");
        const QString fitted = QFileInfo(area.reserve(longName)).fileName();
        // The name has 304 characters and is cut to 255 bytes, the usual limit for one name: 251
        // times "a" and then ".jpg". The size is taken from the encoded name because the limit
        // counts bytes, not characters.
        QCOMPARE(QFile::encodeName(fitted).size(), 255);
        QVERIFY(fitted.endsWith(QStringLiteral("a.jpg")));
    }

    void nameThatIsNoFileNameRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("with a separator") << "../a.jpg";
        QTest::newRow("dot dot") << "..";
    }
    void nameThatIsNoFileNameRefused() {
        QFETCH(QString, name);
        QTemporaryDir program;
        const QString programDir = program.path() + QLatin1Char('/');
        StagingArea area(programDir);
        QCOMPARE(area.reserve(name), QString());
        // A refused name is reported in two ways, by an empty path and by an errno value. The area
        // stays in place, as the checks below find its folder and marker.
        QCOMPARE(area.error(), EINVAL);
        QCOMPARE(entriesOf(programDir), QStringList{QDir(area.folder()).dirName()});
        // no file but the folder's marker
        QDirIterator it(area.folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QStringList files;
        while (it.hasNext())
            files << it.next();
        QCOMPARE(files, QStringList{area.folder() + marker});
    }

    void staleFoldersRemovedLiveOnesKept() {
        QTemporaryDir program;
        const QString programDir = program.path() + QLatin1Char('/');
        // "old123" fits the pattern of six letters or digits, and no running process holds the
        // folder, so it counts as stale.
        QVERIFY(QDir().mkpath(programDir + QStringLiteral(".staging-old123/4")));
        writeBytes(programDir + QStringLiteral(".staging-old123/") + marker, QByteArray());
        writeBytes(programDir + QStringLiteral(".staging-old123/4/left.jpg"), "left behind");
        // This name shares the prefix, but it is a plain file and has only four characters after
        // the dash, so it must survive.
        writeBytes(programDir + QStringLiteral(".staging-file"), "not a folder of ours");
        QVERIFY(QDir().mkpath(programDir + QStringLiteral("staging-keep")));

        // Constructing an area also sweeps the program folder; the stale folder has to be gone
        // without any further call.
        StagingArea running(programDir);
        QVERIFY(!QFile::exists(programDir + QStringLiteral(".staging-old123")));
        const QString live = running.reserve(QStringLiteral("x"));
        QVERIFY(!live.isEmpty());
        writeBytes(live, "made by the running copy");
        {
            // a second run while the first is going does not take its folder for stale
            StagingArea second(programDir);
            QVERIFY(second.isReady());
            QVERIFY(second.folder() != running.folder());
            QCOMPARE(readBytes(live), QByteArray("made by the running copy"));
        }
        QStringList expected{QStringLiteral(".staging-file"), QDir(running.folder()).dirName(),
                             QStringLiteral("staging-keep")};
        // The running folder's name ends in characters not known beforehand, so its place among
        // the others is found by sorting.
        expected.sort();
        QCOMPARE(entriesOf(programDir), expected);
    }

    // The first row meets every condition for removal: a name of ".staging-" and six letters or
    // digits, a real folder, owned by the user running the sweep, with a regular file as its
    // marker. The later rows each fail on the name, the marker, the owner or the folder itself,
    // and then nothing may change.
    void sweep_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("entry"); // what stands at the name: "folder", or a link to one
        QTest::addColumn<QString>("mark");  // the marker in it: "file", "none", or a link to a file
        QTest::addColumn<bool>("otherOwner");
        QTest::addColumn<bool>("removed");
        QTest::newRow("leftover") << ".staging-a1B2c3"
                                  << "folder"
                                  << "file" << false << true;
        QTest::newRow("no marker") << ".staging-a1B2c3"
                                   << "folder"
                                   << "none" << false << false;
        QTest::newRow("marker is a link") << ".staging-a1B2c3"
                                          << "folder"
                                          << "link" << false << false;
        QTest::newRow("another user's") << ".staging-a1B2c3"
                                        << "folder"
                                        << "file" << true << false;
        QTest::newRow("name of another pattern") << ".staging-foo-bar"
                                                 << "folder"
                                                 << "file" << false << false;
        QTest::newRow("five characters") << ".staging-abc12"
                                         << "folder"
                                         << "file" << false << false;
        QTest::newRow("seven characters") << ".staging-abc1234"
                                          << "folder"
                                          << "file" << false << false;
        // "abc_12" has the right length, so the underscore alone must rule it out.
        QTest::newRow("a character mkdtemp never uses") << ".staging-abc_12"
                                                        << "folder"
                                                        << "file" << false << false;
        QTest::newRow("no dot") << "staging-a1B2c3"
                                << "folder"
                                << "file" << false << false;
        // Both the name and the marked folder behind it are right; only the entry being a link
        // speaks against removal.
        QTest::newRow("link to a marked folder elsewhere") << ".staging-a1B2c3"
                                                           << "link"
                                                           << "file" << false << false;
    }
    void sweep() {
        QFETCH(QString, name);
        QFETCH(QString, entry);
        QFETCH(QString, mark);
        QFETCH(bool, otherOwner);
        QFETCH(bool, removed);
        if (otherOwner && ::geteuid() != 0)
            KVORBEL_SKIP(QStringLiteral("only root can make a folder of another user"));
        QTemporaryDir program, outside;
        const QString programDir = program.path() + QLatin1Char('/');
        const QString path = programDir + name;
        writeBytes(outside.filePath(QStringLiteral("photo.jpg")), "the user's own");
        // the folder is here, or a link here leads to it
        const QString folder =
            entry == QLatin1String("link") ? outside.filePath(QStringLiteral("marked")) : path;
        makeLeftover(folder);
        // makeLeftover has already written a regular marker. It must go for the "none" rows and
        // also for the "link" row, since symlink fails on a name that is taken.
        if (mark != QLatin1String("file"))
            QVERIFY(QFile::remove(folder + QLatin1Char('/') + marker));
        // The link leads to an existing regular file, so a marker check that follows links would
        // wrongly accept it.
        if (mark == QLatin1String("link"))
            makeLink(outside.filePath(QStringLiteral("photo.jpg")), folder + QLatin1Char('/') + marker);
        if (entry == QLatin1String("link"))
            makeLink(folder, path);
        // This row runs as root, so user 65534 differs from the one running the sweep. Only the
        // folder changes hands; the marker inside keeps its owner.
        if (otherOwner)
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        writeBytes(programDir + QStringLiteral("config.ini"), "[Options]\r\n");
        // Both snapshots are taken after the last change of the setup, so any difference found
        // later comes from the sweep.
        const QStringList programBefore = treeOf(programDir);
        const QStringList outsideBefore = treeOf(outside.path());

        sweepLeftoverStaging(programDir);
        // Checked for every row, whether or not the folder is to be removed: what lies outside the
        // program folder must stay the same.
        QCOMPARE(treeOf(outside.path()), outsideBefore);
        if (removed) {
            QVERIFY(!isThere(path));
            QCOMPARE(entriesOf(programDir), QStringList{QStringLiteral("config.ini")});
        } else {
            QCOMPARE(treeOf(programDir), programBefore);
        }
    }

    void killedRunLeftoverSwept() {
        QTemporaryDir program, elsewhere;
        const QString programDir = program.path() + QLatin1Char('/');
        const QString source = elsewhere.filePath(QStringLiteral("photo.jpg"));
        writeBytes(source, "picture bytes");
        writeBytes(programDir + QStringLiteral("config.ini"), "[Options]\r\n");
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // The child must leave through _exit, which runs no destructors. Otherwise its area would
        // clean up after itself, and its copies of the two QTemporaryDir objects would delete the
        // folders the parent is still using. Its exit status is 1 when no path could be reserved.
        if (child == 0) {
            // a run that ends without cleaning up, as a crash would end it
            StagingArea area(programDir);
            const QString made = area.reserve(QStringLiteral("photo.jpg"));
            if (!made.isEmpty())
                writeBytes(made, "picture bytes");
            ::_exit(made.isEmpty() ? 1 : 0);
        }
        int status = 0;
        // The sweep has to wait for the child's end, because the folder of a process that is still
        // running is kept.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const QStringList left = entriesOf(programDir);
        // The two entries are the staging folder and config.ini. A dot sorts before "c", so the
        // folder is left[0].
        QCOMPARE(left.size(), 2);
        QVERIFY(left[0].startsWith(QStringLiteral(".staging-")));
        // The marker shows nothing after " = " because it is an empty file. The first reserved
        // path lies in subfolder "1".
        QCOMPARE(treeOf(programDir + left[0]),
                 QStringList({marker + QStringLiteral(" = "), QStringLiteral("1/"),
                              QStringLiteral("1/photo.jpg = picture bytes")}));

        sweepLeftoverStaging(programDir);
        QCOMPARE(entriesOf(programDir), QStringList{QStringLiteral("config.ini")});
        QCOMPARE(readBytes(source), QByteArray("picture bytes"));
    }

    // Links in a leftover go as links; the files and folders they lead to stay whole.
    void linksInLeftoverNotFollowed() {
        QTemporaryDir program, outside;
        const QString programDir = program.path() + QLatin1Char('/');
        writeBytes(outside.filePath(QStringLiteral("photo.jpg")), "the user's own");
        QVERIFY(QDir().mkpath(outside.filePath(QStringLiteral("album/inner"))));
        writeBytes(outside.filePath(QStringLiteral("album/inner/a.jpg")), "a");
        const QString leftover = programDir + QStringLiteral(".staging-Zz9Yy8");
        makeLeftover(leftover);
        // The three links cover a file inside a subfolder, a folder where a numbered subfolder
        // would stand, and a folder one level deeper.
        makeLink(outside.filePath(QStringLiteral("photo.jpg")), leftover + QStringLiteral("/1/link.jpg"));
        makeLink(outside.filePath(QStringLiteral("album")), leftover + QStringLiteral("/2"));
        makeLink(outside.filePath(QStringLiteral("album/inner")), leftover + QStringLiteral("/1/inner"));
        const QStringList outsideBefore = treeOf(outside.path());
        // The entries are album, album/inner, a.jpg and photo.jpg. The count makes sure that the
        // comparison after the sweep is not between two empty lists.
        QCOMPARE(outsideBefore.size(), 4);

        sweepLeftoverStaging(programDir);
        QCOMPARE(treeOf(outside.path()), outsideBefore);
        QVERIFY(!isThere(leftover));
    }

    void lockedFolderStays() {
        QTemporaryDir program;
        const QString programDir = program.path() + QLatin1Char('/');
        // The area is held by the same process that calls the sweep, so whatever marks a folder as
        // in use must also work within one process.
        StagingArea running(programDir);
        const QString staged = running.reserve(QStringLiteral("photo.jpg"));
        QVERIFY(!staged.isEmpty());
        writeBytes(staged, "picture bytes");
        // beside it a leftover, which the same sweep does remove
        const QString leftover = programDir + QStringLiteral(".staging-Zz9Yy8");
        makeLeftover(leftover);
        const QStringList runningBefore = treeOf(running.folder());

        sweepLeftoverStaging(programDir);
        // The leftover's removal shows that the sweep did its work, so the live folder was spared
        // and not merely never reached.
        QVERIFY(!isThere(leftover));
        QCOMPARE(treeOf(running.folder()), runningBefore);
        QCOMPARE(readBytes(staged), QByteArray("picture bytes"));
        // The area must still be usable after the sweep has passed over it.
        QVERIFY(running.remove(staged));
    }

    void unusableProgramDir() {
        QTemporaryDir dir;
        // The constructor does not throw when its folder cannot be made. Callers learn of it from
        // isReady(), or from an empty path and a non-zero error().
        StagingArea area(dir.path() + QStringLiteral("/missing/"));
        QVERIFY(!area.isReady());
        QCOMPARE(area.reserve(QStringLiteral("a.jpg")), QString());
        QVERIFY(area.error() != 0);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestUploadFiles)
#include "test_upload_files.moc"
