/*
 * Checks reading and writing of the token file, with a fresh temporary directory for each row.
 * Reading runs from a table of raw bytes and the text expected back, covering byte-order marks,
 * encodings and line ends. Writing is judged by what is left on disk, namely the bytes, the mode
 * and the directory listing, and then by reading the token back.
 */
#include "core/token_file.h"
#include "test_outcome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>
#include <sys/stat.h>

using namespace kvorbel;

namespace {

const QString token = QStringLiteral("0123456789abcdef0123456789ABCDEF");

mode_t modeOf(const QString& path) {
    struct stat info {};
    // The mask drops the file type bits. A failed stat gives a value that no masked mode can
    // equal, so a comparison with 0600 fails.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

// Each byte is added with an explicit length of 1, since the high byte of ASCII is 0 and would end
// a C string: "0" (U+0030) becomes 00 30 big-endian and 30 00 little-endian.
QByteArray utf16(const QString& text, bool bigEndian) {
    QByteArray out;
    for (const QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out += bigEndian ? QByteArray{&hi, 1} + QByteArray{&lo, 1} : QByteArray{&lo, 1} + QByteArray{&hi, 1};
    }
    return out;
}

} // namespace

class TestTokenFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void read_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        const QByteArray ascii = token.toLatin1();
        QTest::newRow("plain 32 bytes") << ascii << token;
        QTest::newRow("UTF-8 mark") << "\xEF\xBB\xBF" + ascii << token;
        QTest::newRow("UTF-16 LE mark") << "\xFF\xFE" + utf16(token, false) << token;
        QTest::newRow("UTF-16 BE mark") << "\xFE\xFF" + utf16(token, true) << token;
        QTest::newRow("CR LF stays: 34 characters") << ascii + "\r\n" << token + QStringLiteral("\r\n");
        // A lone LF gains a CR, so 33 bytes come back as 34 characters, while the CR LF in the row
        // above is not doubled.
        QTest::newRow("LF comes back as CR LF") << ascii + "\n" << token + QStringLiteral("\r\n");
        QTest::newRow("UTF-16 line break")
            << "\xFF\xFE" + utf16(token + QStringLiteral("\r\n"), false) << token + QStringLiteral("\r\n");
        QTest::newRow("single-byte is Windows-1251") << QByteArray("\xF2\xEE\xEA\xE5\xED") << "токен";
        QTest::newRow("UTF-8 text after the mark")
            << QByteArray("\xEF\xBB\xBF\xD1\x82\xD0\xBE\xD0\xBA") << "ток";
        QTest::newRow("short") << QByteArray("abc") << "abc";
        // An empty file still gives a value, the empty string; only a missing one gives none.
        QTest::newRow("empty file") << QByteArray() << "";
    }
    void read() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString programDir = dir.path() + QLatin1Char('/');
        QFile f(programDir + QStringLiteral("token"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        const std::optional<QString> got = readTokenFile(programDir);
        QVERIFY(got.has_value());
        QCOMPARE(*got, text);
    }

    void missingFile() {
        QTemporaryDir dir;
        QVERIFY(!readTokenFile(dir.path() + QLatin1Char('/')).has_value());
    }

    void writeIsExactAndPrivate_data() {
        QTest::addColumn<QByteArray>("older");
        QTest::newRow("no older file") << QByteArray();
        // If the old contents were not cut off, their bytes past the token's 32 would remain and
        // fail the exact comparison.
        QTest::newRow("over a longer older file")
            << QByteArray("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\r\n");
    }
    void writeIsExactAndPrivate() {
        QFETCH(QByteArray, older);
        QTemporaryDir dir;
        const QString programDir = dir.path() + QLatin1Char('/');
        const QString path = programDir + QStringLiteral("token");
        if (!older.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(older);
            f.close();
            // Set explicitly so that the umask plays no part: the 0600 check then also shows that
            // the older file's wider mode is not kept.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
        writeTokenFile(programDir, token);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), token.toLatin1());
        QCOMPARE(modeOf(path), mode_t(0600));
        // Hidden files are listed too, so a dot-named temporary file left behind by the write
        // would show up.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("token")});
        QCOMPARE(readTokenFile(programDir), std::optional<QString>(token));
    }

    void failedWriteNamesTheFile() {
        QTemporaryDir dir;
        const QString programDir = dir.path() + QStringLiteral("/missing/");
        try {
            writeTokenFile(programDir, token);
            QFAIL("the write did not fail");
        } catch (const std::runtime_error& e) {
            const QString message = QString::fromUtf8(e.what());
            QVERIFY2(message.contains(programDir + QStringLiteral("token")), qPrintable(message));
            // The message has to name the path but must not carry the token itself.
            QVERIFY(!message.contains(token));
        }
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestTokenFile)
#include "test_token_file.moc"
