/*
 * Feeds makeLinkLists small hand-made link tables and compares the BBCode text, the plain list of
 * direct links and the photo count it returns with exact expected values, line endings included.
 * Each data row carries its own tables together with the photo limit, album title, spoiler flag
 * and the three expected results, and one test body checks them. A separate test fills the tables
 * to capacity and asks for more than they hold, checking the two ends of the long texts and the
 * number of entries instead of the whole output.
 */
#include "links/link_lists.h"
#include "test_outcome.h"

#include <QtTest>

#include <memory>

using namespace kvorbel;

namespace {

// Size and page tables filled from "page|link" pairs, entry 1 first; an empty part leaves
// that entry empty.
struct Tables {
    LinkTable size;
    LinkTable pages;
};

// The rows hold a shared pointer, so copying test data copies a handle and not two whole tables. A
// part must not contain '|': the text is split at every one and only the first two pieces are
// used.
std::shared_ptr<Tables> tablesOf(const QStringList& entries) {
    auto t = std::make_shared<Tables>();
    // List positions start at 0 and table entries at 1, hence i + 1 below. "|" + M3 in third place
    // gives entry 3 an empty page and the link M3.
    for (int i = 0; i < entries.size(); ++i) {
        const QStringList parts = entries[i].split(QLatin1Char('|'));
        t->pages.set(i + 1, parts.value(0));
        t->size.set(i + 1, parts.value(1));
    }
    return t;
}

const QString P1 = QStringLiteral("http://127.0.0.1:8765/users/alice/view/1/");
const QString P2 = QStringLiteral("http://127.0.0.1:8765/users/alice/view/2/");
const QString P3 = QStringLiteral("http://127.0.0.1:8765/users/alice/view/3/");
const QString M1 = QStringLiteral("http://127.0.0.1:8765/get/alice/000001/M.jpg");
const QString M2 = QStringLiteral("http://127.0.0.1:8765/get/alice/000002/M.jpg");
const QString M3 = QStringLiteral("http://127.0.0.1:8765/get/alice/000003/M.jpg");

// One photo's expected BBCode, ending in a blank line. With an empty page the tag stays, as
// "[url=][img]...", because a photo without a page link is still listed.
QString entry(const QString& page, const QString& link) {
    return QStringLiteral("[url=") + page + QStringLiteral("][img]") + link +
           QStringLiteral("[/img][/url]\r\n\r\n");
}

} // namespace

// Has to stand at global scope, and before the type is used as a test data column.
Q_DECLARE_METATYPE(std::shared_ptr<Tables>)

class TestLinkLists : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void build_data() {
        // The values streamed into each row must follow this column order and these types; build()
        // fetches them by the same names.
        QTest::addColumn<std::shared_ptr<Tables>>("tables");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("album");
        QTest::addColumn<bool>("spoiler");
        QTest::addColumn<QString>("bbcode");
        QTest::addColumn<QString>("direct");
        QTest::addColumn<int>("count");

        // The expected spoiler texts below spell this title out again, so change them together.
        const QString album = QStringLiteral("С компа");

        QTest::newRow("one photo") << tablesOf({P1 + '|' + M1}) << 1 << album << false << entry(P1, M1)
                                   << M1 + "\r\n"
                                   << 1;

        QTest::newRow("three photos, spoiler")
            << tablesOf({P1 + '|' + M1, P2 + '|' + M2, P3 + '|' + M3}) << 3 << album << true
            << QStringLiteral("[spoiler=\"С компа\"]\r\n") + entry(P1, M1) + entry(P2, M2) + entry(P3, M3) +
                   QStringLiteral("[/spoiler]\r\n")
            << M1 + "\r\n" + M2 + "\r\n" + M3 + "\r\n"
            << 3;

        // Entry 2 has no size link (its page may be old), entry 3 has no page link.
        QTest::newRow("empty entries")
            << tablesOf({P1 + '|' + M1, P2 + '|', QLatin1Char('|') + M3}) << 3 << album << false
            << entry(P1, M1) + entry(QString(), M3) << M1 + "\r\n" + M3 + "\r\n"
            << 2;

        // Entry 2 is filled but lies past n, so it must appear in neither text nor in the count.
        QTest::newRow("only the first n")
            << tablesOf({P1 + '|' + M1, P2 + '|' + M2}) << 1 << album << false << entry(P1, M1) << M1 + "\r\n"
            << 1;

        QTest::newRow("n = 0") << tablesOf({P1 + '|' + M1}) << 0 << album << false << QString() << QString()
                               << 0;
        // The spoiler's opening and closing lines are written even when there is no photo between
        // them.
        QTest::newRow("n = 0, spoiler")
            << tablesOf({P1 + '|' + M1}) << 0 << album << true
            << QStringLiteral("[spoiler=\"С компа\"]\r\n[/spoiler]\r\n") << QString() << 0;
        QTest::newRow("negative n") << tablesOf({P1 + '|' + M1}) << -5 << album << false << QString()
                                    << QString() << 0;

        // The title's own quotes are expected in the tag exactly as typed, with no escaping.
        QTest::newRow("quote in album")
            << tablesOf({P1 + '|' + M1}) << 1 << QStringLiteral("Мой \"лучший\"") << true
            << QStringLiteral("[spoiler=\"Мой \"лучший\"\"]\r\n") + entry(P1, M1) +
                   QStringLiteral("[/spoiler]\r\n")
            << M1 + "\r\n"
            << 1;

        // Entries 3 to 5 were never set and are passed over like empty ones, so the count is 2,
        // not 5.
        QTest::newRow("n beyond stored photos")
            << tablesOf({P1 + '|' + M1, P2 + '|' + M2}) << 5 << album << false
            << entry(P1, M1) + entry(P2, M2) << M1 + "\r\n" + M2 + "\r\n"
            << 2;
    }
    void build() {
        QFETCH(std::shared_ptr<Tables>, tables);
        QFETCH(int, n);
        QFETCH(QString, album);
        QFETCH(bool, spoiler);
        QFETCH(QString, bbcode);
        QFETCH(QString, direct);
        QFETCH(int, count);

        // Both tables have the same type, so swapping them would still compile; the size links go
        // first.
        const LinkLists lists = makeLinkLists(tables->size, tables->pages, n, album, spoiler);
        QCOMPARE(lists.bbcode, bbcode);
        QCOMPARE(lists.direct, direct);
        QCOMPARE(lists.count, count);
    }

    // A selection larger than the tables reads up to entry 9999 and no further.
    void clampsToTableEnd() {
        Tables t;
        // The expected endings below name s9999 and p9999, which ties them to a capacity of 9999.
        for (int k = 1; k <= LinkTable::kCapacity; ++k) {
            t.size.set(k, QStringLiteral("s%1").arg(k));
            t.pages.set(k, QStringLiteral("p%1").arg(k));
        }
        const LinkLists lists = makeLinkLists(t.size, t.pages, 20000, QStringLiteral("A"), true);
        QCOMPARE(lists.count, LinkTable::kCapacity);
        QVERIFY(lists.bbcode.startsWith(
            QStringLiteral("[spoiler=\"A\"]\r\n[url=p1][img]s1[/img][/url]\r\n\r\n")));
        QVERIFY(
            lists.bbcode.endsWith(QStringLiteral("[url=p9999][img]s9999[/img][/url]\r\n\r\n[/spoiler]\r\n")));
        QVERIFY(lists.direct.startsWith(QStringLiteral("s1\r\ns2\r\n")));
        QVERIFY(lists.direct.endsWith(QStringLiteral("\r\ns9998\r\ns9999\r\n")));
        // A direct link takes exactly one line break, so the breaks count the links. In the BBCode
        // they would give 2 * 9999 + 2 = 20000 with the spoiler lines, so there the opening tags
        // are counted.
        QCOMPARE(lists.direct.count(QStringLiteral("\r\n")), LinkTable::kCapacity);
        QCOMPARE(lists.bbcode.count(QStringLiteral("[url=")), LinkTable::kCapacity);
    }
};

KVORBEL_TEST_APPLESS_MAIN(TestLinkLists)
#include "test_link_lists.moc"
