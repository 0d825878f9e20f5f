/*
 * Checks how an image address is picked from a photo's renditions and how a list of photos becomes
 * text to paste: bare addresses, BBCode, HTML or Markdown. Everything runs in memory on table
 * rows: imageLinkOf is checked on its own, and makeCodes gets the kind, the photos and a spoiler
 * title. The plain expected texts are put together from shared address constants, while the rows
 * with special characters mostly spell out the escaped result. After the exact comparison, codes
 * also checks the line ends of each result.
 */
#include "links/link_codes.h"
#include "test_outcome.h"

#include <QtTest>

using namespace kvorbel;

namespace {

const QString P1 = QStringLiteral("http://127.0.0.1:8765/users/alice/view/q1/");
const QString P2 = QStringLiteral("http://127.0.0.1:8765/users/alice/view/q2/");
const QString I1 = QStringLiteral("http://127.0.0.1:8765/get/alice/q1/M.jpg");
const QString I2 = QStringLiteral("http://127.0.0.1:8765/get/alice/q2/M.jpg");

// These copy the address constants above. Objects in one source file are initialized from top to
// bottom, so the addresses must stay first.
const CodedPhoto kPlain1{QStringLiteral("море.jpg"), P1, I1};
const CodedPhoto kPlain2{QStringLiteral("IMG 2.png"), P2, I2};

} // namespace

// Lets CodeKind be stored in a QVariant and used as a test column. The macro specializes a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(CodeKind)

class TestLinkCodes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void imageLink_data() {
        QTest::addColumn<PhotoLinks>("links");
        QTest::addColumn<LinkSize>("size");
        QTest::addColumn<QString>("expected");

        // XXXS is there as a near miss: Small must take XXS, not the smallest rendition on offer.
        // The stored addresses have no extension, and the expected ones end in .jpg.
        const PhotoLinks all{P1,
                             QStringLiteral("http://h/edit/1"),
                             {{QStringLiteral("XXXS"), QStringLiteral("http://h/XXXS")},
                              {QStringLiteral("XXS"), QStringLiteral("http://h/XXS")},
                              {QStringLiteral("M"), QStringLiteral("http://h/M")},
                              {QStringLiteral("XL"), QStringLiteral("http://h/XL")},
                              {QStringLiteral("orig"), QStringLiteral("http://h/orig")}}};
        QTest::newRow("small") << all << LinkSize::Small << QStringLiteral("http://h/XXS.jpg");
        QTest::newRow("medium") << all << LinkSize::Medium << QStringLiteral("http://h/M.jpg");
        QTest::newRow("large") << all << LinkSize::Large << QStringLiteral("http://h/XL.jpg");
        QTest::newRow("original") << all << LinkSize::Original << QStringLiteral("http://h/orig.jpg");

        // Holds no XXS, M only in lower case, and XL with an empty address.
        const PhotoLinks partial{
            P1, {}, {{QStringLiteral("m"), QStringLiteral("http://h/m")}, {QStringLiteral("XL"), QString()}}};
        // A missing size gives an empty string; no other size steps in. Size names are matched by
        // exact case, and an empty address does not become a bare .jpg.
        QTest::newRow("size missing") << partial << LinkSize::Small << QString();
        QTest::newRow("size in another case") << partial << LinkSize::Medium << QString();
        QTest::newRow("size without href") << partial << LinkSize::Large << QString();
        QTest::newRow("no renditions") << PhotoLinks{P1, {}, {}} << LinkSize::Original << QString();
    }
    void imageLink() {
        QFETCH(PhotoLinks, links);
        QFETCH(LinkSize, size);
        QFETCH(QString, expected);
        QCOMPARE(imageLinkOf(links, size), expected);
    }

    void codes_data() {
        QTest::addColumn<CodeKind>("kind");
        QTest::addColumn<QList<CodedPhoto>>("photos");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");

        const QList<CodedPhoto> two{kPlain1, kPlain2};
        const QString album = QStringLiteral("С компа");

        // Direct codes hold the image address alone, one per line; neither the page address nor
        // the title appears.
        QTest::newRow("direct") << CodeKind::Direct << two << QString() << I1 + "\r\n" + I2 + "\r\n";
        QTest::newRow("direct ignores the spoiler")
            << CodeKind::Direct << two << album << I1 + "\r\n" + I2 + "\r\n";

        // Each photo ends with two line ends, so a blank line follows it, the last one included; a
        // closing spoiler tag comes after that blank line.
        const QString bb1 = "[url=" + P1 + "][img]" + I1 + "[/img][/url]\r\n\r\n";
        const QString bb2 = "[url=" + P2 + "][img]" + I2 + "[/img][/url]\r\n\r\n";
        // An empty title means no spoiler tags at all, not a spoiler with an empty name.
        QTest::newRow("bbcode") << CodeKind::BBCode << two << QString() << bb1 + bb2;
        QTest::newRow("bbcode, spoiler")
            << CodeKind::BBCode << two << album
            << QStringLiteral("[spoiler=\"С компа\"]\r\n") + bb1 + bb2 + QStringLiteral("[/spoiler]\r\n");
        // The title's quotes and brackets would end the tag early or open another one.
        QTest::newRow("bbcode, hostile title")
            << CodeKind::BBCode << QList<CodedPhoto>{kPlain1}
            << QStringLiteral("Мой \"лучший\"] [url=http://x]")
            << QStringLiteral("[spoiler=\"Мой ”лучший”) (url=http://x)\"]\r\n") + bb1 +
                   QStringLiteral("[/spoiler]\r\n");

        const QString html1 = "<a href=\"" + P1 + "\"><img src=\"" + I1 + "\" alt=\"море.jpg\"></a>\r\n";
        const QString html2 = "<a href=\"" + P2 + "\"><img src=\"" + I2 + "\" alt=\"IMG 2.png\"></a>\r\n";
        QTest::newRow("html") << CodeKind::Html << two << QString() << html1 + html2;
        QTest::newRow("html, spoiler") << CodeKind::Html << two << album
                                       << QStringLiteral("<details><summary>С компа</summary>\r\n") + html1 +
                                              html2 + QStringLiteral("</details>\r\n");
        // Quotes, angle brackets and ampersands are escaped in the title, both addresses and the
        // name. Each ampersand is escaped once: &d becomes &amp;d, while the < before /a becomes
        // &lt;. Replacing ampersands after the other characters would spoil those entities, giving
        // &amp;lt;.
        QTest::newRow("html, hostile names")
            << CodeKind::Html
            << QList<CodedPhoto>{{QStringLiteral("a\"b'<c>&d</a>.jpg"),
                                  QStringLiteral("http://h/p?a=1&b=\"2\""),
                                  QStringLiteral("http://h/i'.jpg")}}
            << QStringLiteral("</summary><script>x</script>")
            << QStringLiteral(
                   "<details><summary>&lt;/summary&gt;&lt;script&gt;x&lt;/script&gt;</summary>\r\n"
                   "<a href=\"http://h/p?a=1&amp;b=&quot;2&quot;\"><img src=\"http://h/i&#39;.jpg\" "
                   "alt=\"a&quot;b&#39;&lt;c&gt;&amp;d&lt;/a&gt;.jpg\"></a>\r\n</details>\r\n");

        // The image stands inside the link, so the image address comes first and the page address
        // last.
        QTest::newRow("markdown") << CodeKind::Markdown << two << QString()
                                  << "[![море.jpg](" + I1 + ")](" + P1 + ")\r\n[![IMG 2.png](" + I2 + ")](" +
                                         P2 + ")\r\n";
        QTest::newRow("markdown ignores the spoiler") << CodeKind::Markdown << QList<CodedPhoto>{kPlain1}
                                                      << album << "[![море.jpg](" + I1 + ")](" + P1 + ")\r\n";
        QTest::newRow("markdown, hostile names")
            << CodeKind::Markdown
            << QList<CodedPhoto>{{QStringLiteral("a]b[c\\d`e*f_g<h>.jpg"), QStringLiteral("http://h/p (1)/"),
                                  QStringLiteral("http://h/i).jpg")},
                                 {QStringLiteral("x](http://evil)"), QStringLiteral("http://h/<p>"),
                                  QStringLiteral("http://h/a\\b.jpg")}}
            << QString()
            << QStringLiteral(
                   "[![a\\]b\\[c\\\\d\\`e\\*f\\_g\\<h\\>.jpg](<http://h/i).jpg>)](<http://h/p (1)/>)\r\n"
                   "[![x\\](http://evil)](http://h/a\\\\b.jpg)](<http://h/\\<p\\>>)\r\n");

        // A line break in a file name would split one photo's code over two lines.
        QTest::newRow("line break in a file name")
            << CodeKind::Html << QList<CodedPhoto>{{QStringLiteral("a\nb\r.jpg"), P1, I1}} << QString()
            << "<a href=\"" + P1 + "\"><img src=\"" + I1 + "\" alt=\"a b .jpg\"></a>\r\n";

        // The photo in the middle has no image address. The results must equal those for the two
        // plain photos, so it leaves no empty tag or blank line behind.
        const QList<CodedPhoto> gap{kPlain1, {QStringLiteral("none.jpg"), P2, QString()}, kPlain2};
        QTest::newRow("no image left out, direct")
            << CodeKind::Direct << gap << QString() << I1 + "\r\n" + I2 + "\r\n";
        QTest::newRow("no image left out, bbcode") << CodeKind::BBCode << gap << QString() << bb1 + bb2;
        QTest::newRow("no image left out, html") << CodeKind::Html << gap << QString() << html1 + html2;
        QTest::newRow("no image left out, markdown")
            << CodeKind::Markdown << gap << QString()
            << "[![море.jpg](" + I1 + ")](" + P1 + ")\r\n[![IMG 2.png](" + I2 + ")](" + P2 + ")\r\n";

        // If no photo has an image, the spoiler is dropped too and the result is empty, instead of
        // an opening and a closing tag around nothing.
        const QList<CodedPhoto> none{{QStringLiteral("none.jpg"), P1, QString()}};
        QTest::newRow("nothing to code, bbcode spoiler") << CodeKind::BBCode << none << album << QString();
        QTest::newRow("nothing to code, html spoiler") << CodeKind::Html << none << album << QString();
        QTest::newRow("no photos") << CodeKind::Direct << QList<CodedPhoto>{} << QString() << QString();
    }
    void codes() {
        QFETCH(CodeKind, kind);
        QFETCH(QList<CodedPhoto>, photos);
        QFETCH(QString, title);
        QFETCH(QString, expected);

        const QString codes = makeCodes(kind, photos, title);
        // A mismatch leaves the slot here, so the checks below run on text already equal to the
        // expected one and guard the rows themselves.
        QCOMPARE(codes, expected);
        // Every line ends with CR LF and no bare LF or CR is left anywhere.
        QCOMPARE(codes.count(QLatin1Char('\n')), codes.count(QStringLiteral("\r\n")));
        // Each CR LF pair holds one CR and one LF, so if both counts equal the number of pairs,
        // neither stands alone. A text such as a LF b CR LF has two LFs but one pair and would
        // fail.
        QCOMPARE(codes.count(QLatin1Char('\r')), codes.count(QStringLiteral("\r\n")));
        // Empty text is allowed for the rows that leave nothing to code.
        QVERIFY(codes.isEmpty() || codes.endsWith(QStringLiteral("\r\n")));
    }
};

KVORBEL_TEST_APPLESS_MAIN(TestLinkCodes)
#include "test_link_codes.moc"
