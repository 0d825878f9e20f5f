/*
 * Checks how the bytes of an update file split into a version line and note lines, how a published
 * version compares with the program's own, and what question the user is then asked. The
 * table-driven slots come in pairs: Qt Test fills the table from the `_data` slot and runs its
 * partner once for each row. The slots share no state, so they can run alone or in any order.
 */
#include "settings/update_file.h"
#include "test_outcome.h"

#include <QtTest>

using namespace kvorbel;

class TestUpdateFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lines_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QList<QByteArray>>("notes");
        QTest::newRow("crlf with final break")
            << QByteArray("1.0.4583\r\na\r\nb\r\n") << "1.0.4583" << QList<QByteArray>{"a", "b"};
        QTest::newRow("no final break")
            << QByteArray("1.0.4583\r\na") << "1.0.4583" << QList<QByteArray>{"a"};
        // Each kind of break ends a line by itself: "2.0\na\rb\n" gives version "2.0" and notes
        // "a" and "b", and the last break opens no further note.
        QTest::newRow("lone lf and lone cr")
            << QByteArray("2.0\na\rb\n") << "2.0" << QList<QByteArray>{"a", "b"};
        QTest::newRow("empty note kept")
            << QByteArray("2.0\r\n\r\nx\r\n") << "2.0" << QList<QByteArray>{"", "x"};
        QTest::newRow("single line") << QByteArray("1.0.4583") << "1.0.4583" << QList<QByteArray>{};
        QTest::newRow("empty body") << QByteArray() << "" << QList<QByteArray>{};
        // The literal is split after the mark because a hex escape takes in every hex digit that
        // follows: written together, "\xBF" and "1" would be read as one escape.
        QTest::newRow("utf-8 bom dropped") << QByteArray("\xEF\xBB\xBF"
                                                         "1.2\r\n")
                                           << "1.2" << QList<QByteArray>{};
    }
    void lines() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, version);
        QFETCH(QList<QByteArray>, notes);
        const UpdateFile f = parseUpdateFile(bytes);
        QCOMPARE(f.versionLine, version);
        QCOMPARE(f.noteLines, notes);
    }

    void newer_data() {
        QTest::addColumn<QString>("published");
        QTest::addColumn<int>("expected"); // 1 newer, 0 not newer, -1 does not parse
        QTest::newRow("next release") << "1.0.4583" << 1;
        QTest::newRow("same") << "1.0.4582" << 0;
        QTest::newRow("older") << "1.0.4581" << 0;
        QTest::newRow("minor bump") << "1.1.0" << 1;
        QTest::newRow("major bump") << "2.0.0" << 1;
        QTest::newRow("longer release number") << "1.0.45820" << 1;
        // The second number decides, 1 against 0, so the missing third one does not matter.
        QTest::newRow("two numbers") << "1.1" << 1;
        // The first three numbers tie with 1.0.4582; having a further number is what makes this
        // one newer.
        QTest::newRow("four numbers, same first three") << "1.0.4582.7" << 1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("html page") << "<!DOCTYPE html>" << -1;
        QTest::newRow("trailing blank") << "1.0.4583 " << -1;
        QTest::newRow("empty number") << "1..2" << -1;
        QTest::newRow("huge number") << "1.0.99999999999999999999" << -1;
    }
    void newer() {
        QFETCH(QString, published);
        QFETCH(int, expected);
        const auto result = isNewerVersion(published, QStringLiteral("1.0.4582"));
        if (expected < 0) {
            QVERIFY(!result.has_value());
        } else {
            QVERIFY(result.has_value());
            // QVERIFY leaves the slot when it fails, so the optional is read only when it holds a
            // value.
            QCOMPARE(*result, expected == 1);
        }
    }

    void ownVersionMustParse() {
        QVERIFY(!isNewerVersion(QStringLiteral("1.0.4583"), QString()).has_value());
    }

    void question() {
        // The byte 0xFF cannot occur in UTF-8, so it must show up as U+FFFD and not cost the note.
        // The breaks expected in the text are "\n\r", in that order.
        const UpdateFile f = parseUpdateFile(QByteArray("1.0.4583\r\nБыстрее загрузка\r\n\xFF\r\n"));
        QCOMPARE(
            updateQuestionText(f),
            QStringLiteral("Найдена новая версия 1.0.4583\n\r\n\rВ новой версии:\n\rБыстрее загрузка\n\r") +
                QChar(0xFFFD) +
                QStringLiteral("\n\r\n\rПерейти на сайт приложения для загрузки новой версии?"));
        const UpdateFile single = parseUpdateFile(QByteArray("1.0.4583\r\n"));
        // Each note brings its own "\n\r". With no notes, the break after the heading meets the
        // one before the closing question.
        QCOMPARE(updateQuestionText(single),
                 QStringLiteral("Найдена новая версия 1.0.4583\n\r\n\rВ новой версии:\n\r\n\r"
                                "Перейти на сайт приложения для загрузки новой версии?"));
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestUpdateFile)
#include "test_update_file.moc"
