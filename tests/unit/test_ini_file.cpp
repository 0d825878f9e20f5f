/*
 * Checks how INI text is read and changed, how text turns into Windows-1251 bytes and back, and
 * how settings land in a config.ini on disk. The first tables run iniValue and iniWithValue on
 * plain strings; the later tests go through IniFile, readSetting and writeSetting on real files
 * and compare exact bytes. Qt Test runs a slot once per row of the slot with the same name plus
 * _data. Tests that need a disk make their own QTemporaryDir, so no files carry over from one test
 * or row to the next.
 */
#include "core/file_replace.h"
#include "core/ini_file.h"
#include "core/settings_store.h"
#include "test_outcome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>
#include <sys/stat.h>

using namespace kvorbel;

namespace {

// A failing QVERIFY or QCOMPARE here returns from this helper only: the calling test is marked
// failed but runs on. The file is opened without QIODevice::Text, so CR LF and LF reach the disk
// exactly as given, and it is closed on return, before the code under test opens it.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened gives an empty array, just like an empty file, so compare the
// result with non-empty bytes only.
QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "Отпуск" as Windows-1251 bytes
const QByteArray otpusk1251("\xCE\xF2\xEF\xF3\xF1\xEA");

} // namespace

class TestIniFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The section asked for is fixed to Options in readRules. In rows with found set to false the
    // value column is not looked at.
    void readRules_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("value");
        // 3000 characters are well past the limit of 2047, and as they are all alike the expected
        // result is simply a shorter run.
        const QString longValue(3000, QLatin1Char('x'));
        const QString capped(2047, QLatin1Char('x'));
        QTest::newRow("plain") << "[Options]\r\nLastAlbum=abc\r\n"
                               << "LastAlbum" << true << "abc";
        QTest::newRow("names ignore case") << "[OPTIONS]\r\nlastALBUM=abc\r\n"
                                           << "LastAlbum" << true << "abc";
        // Blanks and tabs go around the section name inside its brackets, the key and the value,
        // while the blank between a and b belongs to the value and stays.
        QTest::newRow("blanks around name, equals and value")
            << " [ Options ] \r\n\t LastAlbum \t=  a b \t \r\n"
            << "LastAlbum" << true << "a b";
        QTest::newRow("double quotes") << "[Options]\r\nK=\"x y\"\r\n"
                                       << "K" << true << "x y";
        QTest::newRow("single quotes") << "[Options]\r\nK='x y'\r\n"
                                       << "K" << true << "x y";
        // Trimming comes first and makes the quotes the outermost characters; then the pair goes,
        // and nothing is trimmed again. The value passes from blanks around " in " to the quoted
        // text and ends as in with one blank on each side.
        QTest::newRow("quotes after trimming keep inner blanks") << "[Options]\r\nK=  \" in \"  \r\n"
                                                                 << "K" << true << " in ";
        QTest::newRow("only one pair removed") << "[Options]\r\nK=\"\"x\"\"\r\n"
                                               << "K" << true << "\"x\"";
        QTest::newRow("unmatched quotes stay") << "[Options]\r\nK=\"x'\r\n"
                                               << "K" << true << "\"x'";
        // A lone quote is both the first and the last character, so comparing the two ends is not
        // enough: a pair needs a length of at least two.
        QTest::newRow("lone quote stays") << "[Options]\r\nK=\"\r\n"
                                          << "K" << true << "\"";
        QTest::newRow("equals sign inside value") << "[Options]\r\nK=a=b\r\n"
                                                  << "K" << true << "a=b";
        // An empty value counts as found, which keeps it apart from a missing key, for which
        // iniValue returns an empty optional.
        QTest::newRow("empty value is a value") << "[Options]\r\nFastAlbum=\r\n"
                                                << "FastAlbum" << true << "";
        QTest::newRow("LF line ends") << "[Options]\nA=1\nK=2\n"
                                      << "K" << true << "2";
        QTest::newRow("no line end at the end") << "[Options]\r\nK=2"
                                                << "K" << true << "2";
        // The second key differs in case only and so names the same setting; the earlier line
        // wins.
        QTest::newRow("first of two equal keys") << "[Options]\r\nK=1\r\nk=2\r\n"
                                                 << "K" << true << "1";
        QTest::newRow("2047 characters at most") << "[Options]\r\nK=" + longValue + "\r\n"
                                                 << "K" << true << capped;
        // The raw value has 3002 characters. Cutting it to 2047 first would lose the closing quote
        // and leave the opening one in the result; removing the pair first leaves 3000, cut to
        // 2047.
        QTest::newRow("cap applies after the quotes go") << "[Options]\r\nK=\"" + longValue + "\"\r\n"
                                                         << "K" << true << capped;
        QTest::newRow("key of another section") << "[Other]\r\nK=1\r\n[Options]\r\nA=2\r\n"
                                                << "K" << false << "";
        QTest::newRow("key before any section") << "K=1\r\n[Options]\r\nA=2\r\n"
                                                << "K" << false << "";
        QTest::newRow("section ends at the next header") << "[Options]\r\nA=1\r\n[Other]\r\nK=2\r\n"
                                                         << "K" << false << "";
        // The section does hold a line reading K, but without an equals sign it must come back as
        // missing, not as an empty value.
        QTest::newRow("line without equals sign is no key") << "[Options]\r\nK\r\n"
                                                            << "K" << false << "";
        QTest::newRow("empty text") << ""
                                    << "K" << false << "";
    }
    void readRules() {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(bool, found);
        QFETCH(QString, value);
        const std::optional<QString> got = iniValue(text, QStringLiteral("Options"), key);
        // A mismatch leaves the slot here, so the optional is dereferenced below only when it
        // holds a value.
        QCOMPARE(got.has_value(), found);
        if (found)
            QCOMPARE(*got, value);
    }

    void writeRules_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("after");
        QTest::newRow("first write creates section") << ""
                                                     << "LastAlbum"
                                                     << "x"
                                                     << "[Options]\r\nLastAlbum=x\r\n";
        // The whole text is compared, so a write that moved or reformatted a neighbouring line
        // would fail too.
        QTest::newRow("existing key replaced in place, order kept")
            << "[Options]\r\nLastAlbum=old\r\nFastAlbum=f\r\nCheckVersion=true\r\n"
            << "FastAlbum"
            << "new"
            << "[Options]\r\nLastAlbum=old\r\nFastAlbum=new\r\nCheckVersion=true\r\n";
        // The new line takes the caller's spelling of the key and drops the old indent and blanks,
        // while the section header keeps the spelling it has in the file.
        QTest::newRow("key found in any case, whole line replaced")
            << "[options]\r\n  fastalbum = old \r\nX=1\r\n"
            << "FastAlbum"
            << "new"
            << "[options]\r\nFastAlbum=new\r\nX=1\r\n";
        // C goes right after A=1, the last line with content, so the blank line still separates
        // the two sections.
        QTest::newRow("new key at the end of its section, before blank lines")
            << "[Options]\r\nA=1\r\n\r\n[Other]\r\nB=2\r\n"
            << "C"
            << "3"
            << "[Options]\r\nA=1\r\nC=3\r\n\r\n[Other]\r\nB=2\r\n";
        // The last line must be given its missing line end first, or the result would be A=1C=3 on
        // a single line.
        QTest::newRow("new key after a last line without line end") << "[Options]\r\nA=1"
                                                                    << "C"
                                                                    << "3"
                                                                    << "[Options]\r\nA=1\r\nC=3\r\n";
        QTest::newRow("new section at the end of the file") << "[Other]\r\nB=2\r\n"
                                                            << "C"
                                                            << "3"
                                                            << "[Other]\r\nB=2\r\n[Options]\r\nC=3\r\n";
        QTest::newRow("new section after a last line without line end")
            << "; note\r\n[Other]\r\nB=2"
            << "C"
            << "3"
            << "; note\r\n[Other]\r\nB=2\r\n[Options]\r\nC=3\r\n";
        // The replaced line keeps its own LF as well; CR LF is not forced on a file that uses LF.
        QTest::newRow("LF lines of other keys kept") << "[Options]\nA=1\nB=2\n"
                                                     << "A"
                                                     << "9"
                                                     << "[Options]\nA=9\nB=2\n";
        // CR and LF each become one blank, hence the two blanks at each former break. Written as
        // they are, they would add a second [Options] header and set ConvertToJPG.
        QTest::newRow("line breaks in a value cannot start new lines")
            << "[Options]\r\n"
            << "LastAlbum"
            << "x\r\n[Options]\r\nConvertToJPG=true"
            << "[Options]\r\nLastAlbum=x  [Options]  ConvertToJPG=true\r\n";
    }
    void writeRules() {
        QFETCH(QString, before);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, after);
        QCOMPARE(iniWithValue(before, QStringLiteral("Options"), key, value), after);
    }

    void windows1251() {
        QCOMPARE(encodeWindows1251(QStringLiteral("Отпуск")), otpusk1251);
        QCOMPARE(decodeWindows1251(otpusk1251), QStringLiteral("Отпуск"));
        QCOMPARE(decodeWindows1251("\xA8\xB8\xB9"), QStringLiteral("Ёё№"));

        // every byte decodes to one character and comes back as itself
        QByteArray all;
        // The counter is an int because a char could never reach 256. The range takes in the zero
        // byte, so the conversions must not stop at it as at the end of a C string.
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        const QString decoded = decodeWindows1251(all);
        // The size shows that no byte vanishes or becomes two characters; the way back shows that
        // no two bytes share a character.
        QCOMPARE(decoded.size(), 256);
        QCOMPARE(encodeWindows1251(decoded), all);

        // characters the code page lacks: one '?' each, a surrogate pair included
        QCOMPARE(encodeWindows1251(QStringLiteral("a日é😀b")), QByteArray("a???b"));
    }

    void fileAsWindowsWritesIt() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        writeBytes(path, "[Options]\r\nLastAlbum=" + otpusk1251 + "\r\nConvertToJPG=true\r\n");
        const IniFile ini(path);
        QCOMPARE(ini.readString(QStringLiteral("Options"), QStringLiteral("LastAlbum"), QString()),
                 QStringLiteral("Отпуск"));
        // Both names are in lower case here, so matching without regard to case is checked through
        // the file as well.
        QCOMPARE(ini.readString(QStringLiteral("options"), QStringLiteral("converttojpg"), QString()),
                 QStringLiteral("true"));
        QCOMPARE(ini.readString(QStringLiteral("Options"), QStringLiteral("FastAlbum"), QStringLiteral("d")),
                 QStringLiteral("d"));

        // The second write must start from the file as the first one left it, or the new LastAlbum
        // would be lost. LastAlbum is replaced where it stands, and CheckVersion, not there yet,
        // goes to the end of the section.
        ini.writeString(QStringLiteral("Options"), QStringLiteral("LastAlbum"), QStringLiteral("Лето"));
        ini.writeString(QStringLiteral("Options"), QStringLiteral("CheckVersion"), QStringLiteral("false"));
        QCOMPARE(readBytes(path),
                 QByteArray("[Options]\r\nLastAlbum=\xCB\xE5\xF2\xEE\r\nConvertToJPG=true\r\n"
                            "CheckVersion=false\r\n"));
        // no temporary file stays behind
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("config.ini")});
    }

    void settingsRoundTrip() {
        QTemporaryDir dir;
        // The path is built by plain concatenation with config.ini, so the folder must end in a
        // slash.
        const QString programDir = dir.path() + QLatin1Char('/');
        QCOMPARE(readSetting(programDir, QStringLiteral("LastAlbum"), QStringLiteral("С компа")),
                 QStringLiteral("С компа"));
        // Reading a setting must not create the file as a side effect.
        QVERIFY(!QFile::exists(programDir + QStringLiteral("config.ini")));

        writeSetting(programDir, QStringLiteral("LastAlbum"), QStringLiteral("Отпуск 2024"));
        // A null string is stored as a key with nothing after the equals sign. The later
        // comparison with QString() holds for an empty result too, as Qt treats null and empty
        // strings as equal.
        writeSetting(programDir, QStringLiteral("FastAlbum"), QString());
        QCOMPARE(readBytes(programDir + QStringLiteral("config.ini")),
                 "[Options]\r\nLastAlbum=" + otpusk1251 + " 2024\r\nFastAlbum=\r\n");
        QCOMPARE(readSetting(programDir, QStringLiteral("LastAlbum"), QString()),
                 QStringLiteral("Отпуск 2024"));
        // a present empty value is the value, not the default
        QCOMPARE(readSetting(programDir, QStringLiteral("FastAlbum"), QStringLiteral("d")), QString());

        // outside the code page: comes back altered
        writeSetting(programDir, QStringLiteral("LastAlbum"), QStringLiteral("Київ 東京"));
        // Windows-1251 has the letter ї, so the first word survives; the two Japanese characters
        // become one question mark each.
        QCOMPARE(readSetting(programDir, QStringLiteral("LastAlbum"), QString()), QStringLiteral("Київ ??"));
    }

    void existingPermissionsKept() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        writeBytes(path, "[Options]\r\n");
        // Owner read and write plus group read is 0640. It differs from the usual 0644 and from
        // the 0600 common for temporary files, so a write that swaps in a new file without copying
        // the mode would show.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        IniFile(path).writeString(QStringLiteral("Options"), QStringLiteral("A"), QStringLiteral("1"));
        // The keyword struct is needed because a function of the same name hides the type.
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type bits from st_mode and keeps the permission bits along with
        // setuid, setgid and sticky, so none of those may appear either.
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
    }

    void unreadableFileReadsAsDefault() {
        QTemporaryDir dir;
        const QString programDir = dir.path() + QLatin1Char('/');
        QVERIFY(QDir(programDir).mkdir(QStringLiteral("config.ini"))); // a folder cannot be read as a file
        // The failure to open must not surface as an exception: the caller gets its default.
        QCOMPARE(readSetting(programDir, QStringLiteral("CheckVersion"), QStringLiteral("false")),
                 QStringLiteral("false"));
    }

    void failedWrite_data() {
        QTest::addColumn<QString>("programDirName");
        QTest::addColumn<bool>("folderIsFile");
        QTest::addColumn<bool>("configIsFolder");
        // root may write anywhere, so these are places where nobody can write
        QTest::newRow("program folder is a file") << "blocked" << true << false;
        QTest::newRow("program folder missing") << "gone" << false << false;
        // Here the program folder itself is writable and only the target is in the way, so the
        // write has to fail at config.ini and not earlier.
        QTest::newRow("config.ini is a folder") << "dir" << false << true;
    }
    void failedWrite() {
        QFETCH(QString, programDirName);
        QFETCH(bool, folderIsFile);
        QFETCH(bool, configIsFolder);
        QTemporaryDir dir;
        // With the name gone neither branch below runs, so this folder does not exist when the
        // write starts.
        const QString programDir = dir.path() + QLatin1Char('/') + programDirName + QLatin1Char('/');
        if (folderIsFile)
            writeBytes(dir.filePath(programDirName), "x");
        // mkpath creates the program folder and, inside it, a folder named config.ini.
        if (configIsFolder)
            QVERIFY(QDir().mkpath(programDir + QStringLiteral("config.ini")));
        const QString path = programDir + QStringLiteral("config.ini");
        // QFAIL ends the slot if writeSetting returns normally. An exception not derived from
        // std::runtime_error is not caught here and fails the test as well.
        try {
            writeSetting(programDir, QStringLiteral("LastAlbum"), QStringLiteral("Альбом"));
            QFAIL("the write did not fail");
        } catch (const std::runtime_error& e) {
            // Comparing with writeFailure for the same path pins the exact message, whichever of
            // the three causes made the write fail.
            QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(writeFailure(path).what()));
        }
        // reads still work and yield the default
        QCOMPARE(readSetting(programDir, QStringLiteral("LastAlbum"), QStringLiteral("С компа")),
                 QStringLiteral("С компа"));
    }

    // Only true in lower case switches a flag on. The text is stored raw, so each row shows the
    // reader's trimming and quote removal together with isOn.
    void flags_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("on");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("True") << "True" << false;
        QTest::newRow("TRUE") << "TRUE" << false;
        QTest::newRow("1") << "1" << false;
        QTest::newRow("yes") << "yes" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("false") << "false" << false;
        // The quotes protect the blank: the reader returns true with a blank in front, which is
        // not an exact match. In the last row the blanks stand outside any quotes, are trimmed
        // away, and the flag is on.
        QTest::newRow("blank inside quotes") << "\" true\"" << false;
        QTest::newRow("quoted") << "\"true\"" << true;
        QTest::newRow("blanks around") << "  true  " << true;
    }
    void flags() {
        QFETCH(QString, stored);
        QFETCH(bool, on);
        QTemporaryDir dir;
        const QString programDir = dir.path() + QLatin1Char('/');
        writeBytes(programDir + QStringLiteral("config.ini"),
                   "[Options]\r\nConvertToJPG=" + encodeWindows1251(stored) + "\r\n");
        // The default is false, so a key that was not found would make the rows expecting true
        // fail.
        QCOMPARE(isOn(readSetting(programDir, QStringLiteral("ConvertToJPG"), QStringLiteral("false"))), on);
    }
};

// The class uses Q_OBJECT in a .cpp file, so the moc output has to be included at the end of this
// same file.
KVORBEL_TEST_GUILESS_MAIN(TestIniFile)
#include "test_ini_file.moc"
