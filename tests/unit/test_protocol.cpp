/*
 * Checks the client's side of the photo service protocol, from reading the account and its albums
 * to posting a photo and taking the links out of the reply. `ProgramState` carries the results
 * from step to step: the service document gives the albums address, lookup or creation gives the
 * album id, `enterPhotoCollection` turns both into the address for photos, and `extractLinks`
 * fills the link tables. Parsing is tested on strings alone. Requests go to servers on the local
 * machine: `LocalHttpServer` where parsed requests are enough, `RawHttpServer` where exact bytes
 * matter or the reply has to be missing.
 */
#include "core/program_state.h"
#include "service/account.h"
#include "service/albums.h"
#include "service/http_errors.h"
#include "service/photo_upload.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"
#include "test_outcome.h"

#include "local_http_server.h"
#include "raw_http_server.h"

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>
#include <stdexcept>

using namespace kvorbel;
using kvorbel::test::LocalHttpServer;
using kvorbel::test::RawHttpServer;

namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kAtom = QStringLiteral("http://www.w3.org/2005/Atom");

// What a title reader gives for a feed it refuses (it throws): no feed has that one title.
const QStringList kRefused{QStringLiteral("(the feed is refused)")};

// Title and id are inserted without escaping, so callers must pass text that holds no markup
// characters.
QString albumEntry(const QString& title, const QString& id) {
    return QStringLiteral("<entry><id>") + id + QStringLiteral("</id><title>") + title +
           QStringLiteral("</title></entry>");
}

// An album feed: six elements of the feed's own, then one entry per (title, id). With
// `ownEntryAt` set, the feed's own child at that place is an entry-like element with that title.
QString feedXml(const QList<QPair<QString, QString>>& albums, int ownChildren = 6, int ownEntryAt = -1,
                const QString& ownEntryTitle = QString()) {
    QString xml = QStringLiteral("<feed xmlns=\"") + kAtom + QStringLiteral("\" xmlns:f=\"rivazu:veror\">");
    const QStringList own = {QStringLiteral("<id>urn:rivazu:veror:vasya:albums</id>"),
                             QStringLiteral("<author><name>vasya</name></author>"),
                             QStringLiteral("<title>С компа</title>"),
                             QStringLiteral("<updated>2011-01-01T00:00:00Z</updated>"),
                             QStringLiteral("<link href=\"http://h/self\" rel=\"self\"/>"),
                             QStringLiteral("<link href=\"http://h/alt\" rel=\"alternate\"/>")};
    // `ownEntryAt` replaces the element at that place and doesn't add one: with 3, the entry
    // stands where `updated` was and the count stays six. `ownChildren` below six cuts the list
    // short, so 3 leaves id, author and title; above six the rest are fillers.
    for (int i = 0; i < ownChildren; ++i)
        xml += i == ownEntryAt ? albumEntry(ownEntryTitle, QStringLiteral("urn:own:%1").arg(i))
                               : own.value(i, QStringLiteral("<f:extra/>"));
    for (const auto& [title, id] : albums)
        xml += albumEntry(title, id);
    return xml + QStringLiteral("</feed>");
}

using Albums = QList<QPair<QString, QString>>;

// The bytes must arrive unchanged in the upload test. A PNG suits that because its signature holds
// a CR LF pair and a byte above 0x7F, so any text conversion on the way would show.
QByteArray pngBytes() {
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 40, y * 50, 13, 255 - x));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The length is counted from the body in bytes, so a reply built here is always complete. Tests
// that need a damaged reply damage the body and not this frame.
QByteArray rawReply(const QByteArray& status, const QByteArray& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/atom+xml; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Splitting at LF leaves a CR on each line, which `trimmed` drops. The name is compared in lower
// case together with its colon, so a longer header name that starts the same doesn't match. The
// first match wins, and a missing header gives an empty array, the same as an empty one.
QByteArray headerOf(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.toLower().startsWith(QByteArray(name.toLower() + ':')))
            return l.mid(name.size() + 1).trimmed();
    }
    return {};
}

} // namespace

// Each test that needs a state, clients or a server builds its own, so no slot relies on what an
// earlier one left behind.
class TestProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void creationBody_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("title");
        // Six letters become twelve bytes of UTF-8, spelt out here so that the encoding itself is
        // checked.
        QTest::newRow("cyrillic, two bytes a letter")
            << QStringLiteral("Отпуск") << QByteArray("\xD0\x9E\xD1\x82\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA");
        QTest::newRow("trailing blank kept") << QStringLiteral("Trip ") << QByteArray("Trip ");
        // The quotes are escaped too, although XML text doesn't require it. The body is compared
        // byte for byte, so a different but equally valid escaping would fail.
        QTest::newRow("markup escaped")
            << QStringLiteral("a & <b> \"c\"") << QByteArray("a &amp; &lt;b&gt; &quot;c&quot;");
    }
    void creationBody() {
        QFETCH(QString, name);
        QFETCH(QByteArray, title);
        const QByteArray expected =
            "<entry xmlns=\"http://www.w3.org/2005/Atom\" xmlns:f=\"rivazu:veror\"><title>" + title +
            "</title><summary>Изображения полученные с Kvorbel</summary></entry>";
        QCOMPARE(albumCreationBody(name), expected);
    }

    // The refused characters are those XML 1.0 can't carry even as references: control codes other
    // than tab, LF and CR, lone surrogates, and U+FFFE and U+FFFF. Markup characters pass because
    // escaping takes care of them. An empty answer means that the name can be sent.
    void refusedTitleCharacters_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("refused");
        QTest::newRow("plain") << QStringLiteral("Отпуск & <море> \t") << QString();
        QTest::newRow("emoji, a surrogate pair") << QStringLiteral("Кот \U0001F408") << QString();
        // The literal is in pieces because a hex escape takes in each hex digit that follows:
        // "\x07b" would be the single character 0x7B. The bell occurs twice in the name and is
        // reported once, at its first place.
        QTest::newRow("bell and escape, each once")
            << QStringLiteral("a\x07" "b\x1B" "\x07") << QStringLiteral("U+0007, U+001B");
        // Built from a `QChar` because C++ doesn't allow a surrogate to be written as a universal
        // character name in a literal.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QStringLiteral("U+D800");
        QTest::newRow("not a character") << QString(QChar(0xFFFF)) << QStringLiteral("U+FFFF");
    }
    void refusedTitleCharacters() {
        QFETCH(QString, name);
        QFETCH(QString, refused);
        QCOMPARE(charactersRefusedInTitles(name), refused);
    }

    void lookup_data() {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("albumId");
        // The same value `lookup` puts into the state beforehand; rows that expect it back say
        // that a failed search leaves the old id alone.
        const QString before = QStringLiteral("before");
        QTest::newRow("found") << feedXml({{"Отпуск", "urn:a:1"}, {"С компа", "urn:a:2"}}) << "С компа"
                               << true << "urn:a:2";
        // The search can't stop at the first match, which would give urn:a:1 here.
        QTest::newRow("last of two wins")
            << feedXml({{"С компа", "urn:a:1"}, {"x", "urn:a:2"}, {"С компа", "urn:a:3"}}) << "С компа"
            << true << "urn:a:3";
        QTest::newRow("letter case differs")
            << feedXml({{"С компа", "urn:a:1"}}) << "с компа" << false << before;
        QTest::newRow("trailing blank") << feedXml({{"С компа", "urn:a:1"}}) << "С компа " << false << before;
        QTest::newRow("six children: no albums") << feedXml({}) << "С компа" << false << before;
        QTest::newRow("seven children: one album")
            << feedXml({{"Один", "urn:a:7"}}) << "Один" << true << "urn:a:7";
        // The name searched for is the title of the feed itself, its third child, and the only
        // album is called "x".
        QTest::newRow("feed's own title is not an album")
            << feedXml({{"x", "urn:a:1"}}) << "С компа" << false << before;
        // The feed's own children are never albums, even when one has a title child of that name.
        QTest::newRow("first own child titled like the album")
            << feedXml({}, 6, 0, "Отпуск") << "Отпуск" << false << before;
        QTest::newRow("last own child titled like the album")
            << feedXml({{"Море", "urn:a:7"}}, 6, 5, "Отпуск") << "Отпуск" << false << before;
        // The own child would have the id urn:own:3. It must neither be taken nor end the search
        // before the album that follows.
        QTest::newRow("own child and album of the same title")
            << feedXml({{"Отпуск", "urn:a:7"}, {"Море", "urn:a:8"}}, 6, 3, "Отпуск") << "Отпуск" << true
            << "urn:a:7";
        // An entry without an id still counts as found and overwrites the old id with an empty
        // one, unlike a failed search, which leaves it in place.
        QTest::newRow("entry without id reads empty")
            << feedXml({}).replace(QStringLiteral("</feed>"),
                                   QStringLiteral("<entry><title>T</title></entry></feed>"))
            << "T" << true << "";
    }
    void lookup() {
        QFETCH(QString, feed);
        QFETCH(QString, name);
        QFETCH(bool, found);
        QFETCH(QString, albumId);
        XmlDoc doc;
        doc.load(feed);
        ProgramState state;
        state.albumId = QStringLiteral("before");
        QCOMPARE(lookupAlbum(doc, name, state), found);
        QCOMPARE(state.albumId, albumId);
    }

    void titles_data() {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("six children") << feedXml({}) << QStringList();
        QTest::newRow("seven children") << feedXml({{"Один", "1"}}) << QStringList{QStringLiteral("Один")};
        QTest::newRow("in feed order")
            << feedXml({{"b", "1"}, {"a", "2"}, {"b", "3"}})
            << QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")};
        // Three children don't reach the place where albums begin. That is an empty list, not an
        // error.
        QTest::newRow("fewer than six") << feedXml({}, 3) << QStringList();
    }
    void titles() {
        QFETCH(QString, feed);
        QFETCH(QStringList, titles);
        XmlDoc doc;
        doc.load(feed);
        // The two overloads are separate ways in, one from the loaded tree and one from UTF-8
        // bytes, and must agree.
        QCOMPARE(albumTitles(doc), titles);
        QCOMPARE(albumTitles(feed.toUtf8()), titles);
    }

    // The titles of a feed, read from its bytes and from its loaded tree, whatever the feed holds:
    // both readers give the titles written out here, or both refuse the feed.
    void titlesFromBytes_data() {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QStringList>("titles");
        // Exactly six children of the feed's own. The prefix a is bound to the same namespace as
        // the default one and o to another, so the rows can tell matching by namespace from
        // matching by prefix.
        const QByteArray head =
            "<feed xmlns='http://www.w3.org/2005/Atom' xmlns:a='http://www.w3.org/2005/Atom'"
            " xmlns:o='urn:other'><id/><author/><title>own</title><updated/><link/><link/>";
        // The return type is spelt out because, with Qt's string builder switched on, + yields an
        // expression that refers to its operands; naming the type turns it into bytes at once.
        const auto feed = [&](const QByteArray& entries) -> QByteArray { return head + entries + "</feed>"; };
        QTest::newRow("plain") << feed("<entry><title>Один</title></entry><entry><title>Два</title></entry>")
                               << QStringList{QStringLiteral("Один"), QStringLiteral("Два")};
        QTest::newRow("entities and character references")
            << feed("<entry><title>Tom &amp; Jerry &lt;3&#32;&#x41;</title></entry>")
            << QStringList{QStringLiteral("Tom & Jerry <3 A")};
        // Blanks around letters are part of the title, but a title of white space alone reads as
        // empty.
        QTest::newRow("spaces kept inside, white space only dropped")
            << feed("<entry><title>  a  </title></entry><entry><title> \t </title></entry>")
            << QStringList{QStringLiteral("  a  "), QStringLiteral("")};
        // An entry without a title still takes its place in the list as an empty string, so
        // positions in the list follow the entries.
        QTest::newRow("no title") << feed("<entry><id/></entry><entry><title>b</title></entry>")
                                  << QStringList{QStringLiteral(""), QStringLiteral("b")};
        QTest::newRow("empty title") << feed("<entry><title/></entry>") << QStringList{QStringLiteral("")};
        QTest::newRow("first title wins")
            << feed("<entry><title>1</title><title>2</title></entry>") << QStringList{QStringLiteral("1")};
        QTest::newRow("prefixed title")
            << feed("<entry><a:title>p</a:title></entry>") << QStringList{QStringLiteral("p")};
        // A title counts only in the namespace of its entry. The foreign one is passed over, and
        // the search goes on to the next child.
        QTest::newRow("title of another namespace skipped")
            << feed("<entry><o:title>other</o:title><title>mine</title></entry>")
            << QStringList{QStringLiteral("mine")};
        QTest::newRow("letter case of the name counts")
            << feed("<entry><Title>x</Title></entry>") << QStringList{QStringLiteral("")};
        // `xmlns=''` takes the entry out of any namespace. There is then nothing to compare with,
        // and the local name alone decides, so even o:title is accepted.
        QTest::newRow("entry without namespace takes any title")
            << feed("<entry xmlns=''><o:title>any</o:title></entry>") << QStringList{QStringLiteral("any")};
        QTest::newRow("nested title not taken")
            << feed("<entry><group><title>deep</title></group></entry>") << QStringList{QStringLiteral("")};
        // Text of elements inside the title is joined in document order: a, c and d give "acd".
        // The row above differs: there the title itself lies deeper than a direct child, and isn't
        // looked for.
        QTest::newRow("markup inside a title")
            << feed("<entry><title>a<b>c</b>d</title></entry>") << QStringList{QStringLiteral("acd")};
        QTest::newRow("CDATA title") << feed("<entry><title><![CDATA[<x>]]> y</title></entry>")
                                     << QStringList{QStringLiteral("<x> y")};
        QTest::newRow("comment in an entry")
            << feed("<entry><!-- c --><title>t</title></entry>") << QStringList{QStringLiteral("t")};
        // Loose text after the feed's own children takes a place like any other child and gives an
        // empty title, so two entries make three titles.
        QTest::newRow("text among the entries")
            << feed("<entry><title>t</title></entry>loose<entry/>")
            << QStringList{QStringLiteral("t"), QStringLiteral(""), QStringLiteral("")};
        QTest::newRow("comment before the entries")
            << head.left(head.size() - 6) + "<!-- counts as a child --><entry><title>t</title></entry></feed>"
            << kRefused;
        QTest::newRow("instruction") << feed("<entry><?pi data?><title>t</title></entry>")
                                     << QStringList{QStringLiteral("t")};
        // Well-formed but short, so the answer is an empty list; the empty input further down has
        // no root at all and is refused.
        QTest::newRow("fewer than six children")
            << QByteArray("<feed><id/><title>t</title></feed>") << QStringList();
        QTest::newRow("declared UTF-8")
            << "<?xml version='1.0' encoding='UTF-8'?>" + feed("<entry><title>ю</title></entry>")
            << QStringList{QStringLiteral("ю")};
        // The declared charset is ignored and the bytes are read as UTF-8, so the two-byte letter
        // comes out whole.
        QTest::newRow("declared Windows-1251, read as UTF-8")
            << "<?xml version='1.0' encoding='windows-1251'?>" + feed("<entry><title>ю</title></entry>")
            << QStringList{QStringLiteral("ю")};
        QTest::newRow("byte-order mark") << "\xEF\xBB\xBF" + feed("<entry><title>bom</title></entry>")
                                         << QStringList{QStringLiteral("bom")};
        // Each invalid byte becomes one U+FFFD and reading goes on: wrong encoding alone doesn't
        // refuse a feed, broken markup does.
        QTest::newRow("invalid UTF-8")
            << feed("<entry><title>\xFF\xFE</title></entry>") << QStringList{QStringLiteral("\uFFFD\uFFFD")};
        QTest::newRow("document type") << "<!DOCTYPE feed>" + feed("<entry><title>t</title></entry>")
                                       << QStringList{QStringLiteral("t")};
        QTest::newRow("not well-formed") << feed("<entry><title>t</entry>") << kRefused;
        // The titles are complete before the fault appears, so a reader that works on bytes has to
        // go on to the end of the input after the closing feed tag.
        QTest::newRow("second root") << feed("<entry><title>t</title></entry>") + "<feed/>" << kRefused;
        QTest::newRow("empty") << QByteArray() << kRefused;
        // The shape the service writes, and what breaks it: each is read as the tree reads it.
        const QByteArray served =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" "
            "xmlns:f=\"urn:f\">\n<id>x</id>\n<author><name>n</name></author>\n<title>own</title>\n"
            "<updated>u</updated>\n<link href=\"a?b=1&amp;c=2\" rel=\"self\"/>\n<link href='b'/>\n";
        // The served shape has line breaks between its elements. They must not count as children,
        // or the sixth place would fall among the feed's own elements and the titles would come
        // out wrong.
        const auto served1 = [&](const QByteArray& entry) -> QByteArray {
            return served + entry + "\n</feed>\n";
        };
        QTest::newRow("served") << served1("<entry><id>1</id><title>Альбом № 1</title><f:n v=\"0\"/></entry>")
                                << QStringList{QStringLiteral("Альбом № 1")};
        QTest::newRow("served, ASCII space around =, tabs")
            << served1("<entry\tid = \"1\" ><title >t</title ></entry>") << QStringList{QStringLiteral("t")};
        QTest::newRow("duplicate attribute")
            << served1("<entry a='1' a='2'><title>t</title></entry>") << kRefused;
        // The prefixes f and g are bound to the same namespace, so f:a and g:a are one attribute
        // given twice, though they are spelt differently. Comparing raw names would miss it.
        QTest::newRow("same name in two namespaces")
            << served1("<entry f:a='1' xmlns:g='urn:f' g:a='2'><title>t</title></entry>") << kRefused;
        QTest::newRow("undeclared prefix") << served1("<entry><u:title>t</u:title></entry>") << kRefused;
        QTest::newRow("undeclared attribute prefix")
            << served1("<entry u:a='1'><title>t</title></entry>") << kRefused;
        // The prefix appears in the tag's name before the attribute that declares it, so names can
        // be resolved only once the whole tag has been read.
        QTest::newRow("prefix declared later in the tag")
            << served1("<p:entry xmlns:p='urn:p'><p:title>t</p:title></p:entry>")
            << QStringList{QStringLiteral("t")};
        QTest::newRow("no space between attributes")
            << served1("<entry a='1'b='2'><title>t</title></entry>") << kRefused;
        QTest::newRow("less-than in an attribute")
            << served1("<entry a='<'><title>t</title></entry>") << kRefused;
        QTest::newRow("unknown entity")
            << served1("<entry><id>&nbsp;</id><title>t</title></entry>") << kRefused;
        // XML forbids this sequence in ordinary text; it may only end a CDATA section.
        QTest::newRow("]]> in text") << served1("<entry><id>]]></id><title>t</title></entry>") << kRefused;
        QTest::newRow("control character")
            << served1("<entry><id>\x01</id><title>t</title></entry>") << kRefused;
        QTest::newRow("U+FFFF") << served1("<entry><title>\xEF\xBF\xBF</title></entry>") << kRefused;
        // EF BF BF in the row above is U+FFFF, sound UTF-8 but no XML character, while EF BF BD is
        // U+FFFD, which is one. Since it may come from the feed itself, finding it in decoded text
        // is no proof of invalid bytes.
        QTest::newRow("U+FFFD is a character")
            << served1("<entry><title>\xEF\xBF\xBD</title></entry>") << QStringList{QStringLiteral("\uFFFD")};
        // XML's rule for line ends: the CR LF pair becomes one LF and so does a lone CR.
        QTest::newRow("CR is read as LF")
            << served1("<entry><title>a\r\nb\rc</title></entry>") << QStringList{QStringLiteral("a\nb\nc")};
        // A tab in an attribute value is read as a space, so the two addresses become equal and
        // the title belongs to the entry's namespace.
        QTest::newRow("namespace with a tab")
            << served1("<entry xmlns='urn:\tx'><title xmlns='urn: x'>t</title></entry>")
            << QStringList{QStringLiteral("t")};
        // Namespaces are compared without regard to letter case here, whereas element names are
        // not: a `Title` was passed over above.
        QTest::newRow("namespace letter case")
            << served1("<entry xmlns='URN:X'><title xmlns='urn:x'>t</title></entry>")
            << QStringList{QStringLiteral("t")};
        // A no-break space isn't white space in XML's own sense, yet it takes no place in the
        // list: the two entries give two titles, where the loose word above added a third.
        QTest::newRow("no-break space among the entries")
            << served + "<entry><title>t</title></entry>\xC2\xA0<entry/></feed>"
            << QStringList{QStringLiteral("t"), QStringLiteral("")};
        QTest::newRow("standalone declaration")
            << "<?xml version='1.0' standalone='yes'?>" + feed("<entry/>") << QStringList{QStringLiteral("")};
        // Only version 1.0 is accepted, and the next row shows that the version can't be left out
        // of a declaration, although the whole declaration can.
        QTest::newRow("version 1.1") << "<?xml version='1.1'?>" + feed("<entry><title>t</title></entry>")
                                     << kRefused;
        QTest::newRow("declaration without version")
            << "<?xml encoding='utf-8'?>" + feed("<entry/>") << kRefused;
        QTest::newRow("mismatched end tag") << served1("<entry><title>t</titlex></entry>") << kRefused;
        // An end tag has to repeat the start tag's name as written, prefix included.
        QTest::newRow("end tag with another prefix") << served1("<entry><f:x></x></entry>") << kRefused;
        QTest::newRow("text after the document") << served1("<entry/>") + "x" << kRefused;
        QTest::newRow("unclosed") << served + "<entry><title>t</title>" << kRefused;
        // The xml prefix is built in and needs no declaration, unlike the undeclared u above.
        QTest::newRow("xml prefix") << served1("<entry xml:lang='ru'><title>t</title></entry>")
                                    << QStringList{QStringLiteral("t")};
        // Namespaces in XML 1.0 let `xmlns=''` clear the default namespace, but a prefix can't be
        // bound to nothing.
        QTest::newRow("xmlns prefix bound to nothing")
            << served1("<entry xmlns:p=''><title>t</title></entry>") << kRefused;
        QTest::newRow("name starting with a digit")
            << served1("<entry><1x/><title>t</title></entry>") << kRefused;
        QTest::newRow("colon at a name's end")
            << served1("<entry><x: /><title>t</title></entry>") << kRefused;
        // Nesting as deep as a small feed can make it: nothing may recurse on the input's depth.
        const QByteArray deep = QByteArray("<d>").repeated(100000) + QByteArray("</d>").repeated(100000);
        QTest::newRow("100,000 levels inside an entry")
            << served1("<entry><title>t</title>" + deep + "</entry>") << QStringList{QStringLiteral("t")};
        // The outermost d stands where an entry would and has no title child, so the whole depth
        // yields one empty title.
        QTest::newRow("100,000 levels as an album") << served1(deep) << QStringList{QString()};
        QTest::newRow("100,000 levels, never closed")
            << served + "<entry>" + QByteArray("<d>").repeated(100000) << kRefused;
    }
    void titlesFromBytes() {
        QFETCH(QByteArray, feed);
        QFETCH(QStringList, titles);
        // Turns a thrown refusal into a value, so that refusing can be compared like any list of
        // titles. Both returns must have the same type, hence each reader gives a `QStringList`.
        const auto read = [](const auto& reader) {
            try {
                return reader();
            } catch (const std::exception&) {
                return kRefused;
            }
        };
        QCOMPARE(read([&] { return albumTitles(feed); }), titles);
        // The tree is loaded inside the lambda, so a refusal counts whether it comes from loading
        // or from reading the titles.
        QCOMPARE(read([&] {
                     XmlDoc doc;
                     doc.loadUtf8(feed);
                     return albumTitles(doc);
                 }),
                 titles);
    }

    void login_data() {
        QTest::addColumn<QString>("albumsUrl");
        QTest::addColumn<QString>("login");
        QTest::newRow("plain") << "http://api.example:81/api/users/vasya/albums/"
                               << "vasya";
        // The parts around the login are matched without regard to case, but the login itself is
        // returned as it stands.
        QTest::newRow("letter case ignored") << "HTTP://API.example:81/api/Users/vasya/Albums/"
                                             << "vasya";
        QTest::newRow("https") << "https://api.example:81/api/users/vasya/albums/"
                               << "vasya";
        // The two ends are cut independently: the start stays because the host is a different one,
        // while /albums/ at the end still goes.
        QTest::newRow("other host kept") << "http://other/api/users/vasya/albums/"
                                         << "http://other/api/users/vasya";
    }
    void login() {
        QFETCH(QString, albumsUrl);
        QFETCH(QString, login);
        QCOMPARE(loginFromAlbumsUrl(albumsUrl, QStringLiteral("api.example:81")), login);
    }

    void photoCollection_data() {
        QTest::addColumn<QString>("albumId");
        QTest::addColumn<QString>("albumsUrl");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("photosUrl");
        const QString url = QStringLiteral("http://h:1/api/users/vasya/albums/");
        QTest::newRow("colon and six digits") << "urn:rivazu:veror:vasya:album:123456" << url << "123456"
                                              << "http://h:1/api/users/vasya/album/123456/photos/";
        // The number is taken only from an id with a colon. Without one it is empty, nothing is
        // raised, and the address shows a double slash where the number belongs.
        QTest::newRow("no colon") << "123456" << url << ""
                                  << "http://h:1/api/users/vasya/album//photos/";
        QTest::newRow("empty") << "" << url << ""
                               << "http://h:1/api/users/vasya/album//photos/";
        // The last six characters are taken whatever the length of the number, so 12345678 becomes
        // 345678.
        QTest::newRow("longer number: last six") << "urn:album:12345678" << url << "345678"
                                                 << "http://h:1/api/users/vasya/album/345678/photos/";
        // Only the collection at the end of the address may change. Replacing each "albums" would
        // damage the login here, and in the next row, where the login is that very word.
        QTest::newRow("login containing Albums") << "urn:album:000042"
                                                 << "http://h:1/api/users/MyAlbums/albums/"
                                                 << "000042"
                                                 << "http://h:1/api/users/MyAlbums/album/000042/photos/";
        QTest::newRow("login that is albums") << "urn:album:000042"
                                              << "http://h:1/api/users/albums/albums/"
                                              << "000042"
                                              << "http://h:1/api/users/albums/album/000042/photos/";
        QTest::newRow("collection in capitals") << "urn:album:000042"
                                                << "http://h:1/api/users/v/ALBUMS/"
                                                << "000042"
                                                << "http://h:1/api/users/v/album/000042/photos/";
    }
    void photoCollection() {
        QFETCH(QString, albumId);
        QFETCH(QString, albumsUrl);
        QFETCH(QString, number);
        QFETCH(QString, photosUrl);
        ProgramState state;
        state.albumId = albumId;
        state.albumsUrl = albumsUrl;
        // Both fields are changed in place, so this is for one call per address: afterwards the id
        // is a bare number without a colon, and a second call would read an empty number from it.
        enterPhotoCollection(state);
        QCOMPARE(state.albumId, number);
        QCOMPARE(state.albumsUrl, photosUrl);
    }

    // The two reads against a local API: the headers of each client and the values read.
    void accountReads() {
        LocalHttpServer api;
        // Needed before the server starts, because the service document has to contain this
        // address and the client must later report exactly the same one.
        const std::string albums = api.url(QStringLiteral("/api/users/vasya/albums/")).toStdString();
        api.server().Get("/api/me/", [&](const httplib::Request& req, httplib::Response& res) {
            // Recorded before the reply goes out, so the request is already in `seen` when the
            // client's call returns.
            api.record(req);
            res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<app:service "
                            "xmlns:app=\"http://www.w3.org/2007/app\">\n"
                            " <app:workspace>\n  <atom:title "
                            "xmlns:atom=\"http://www.w3.org/2005/Atom\">vasya</atom:title>\n"
                            "  <app:collection href=\"" +
                                albums + "\" id=\"album-list\"/>\n </app:workspace>\n</app:service>",
                            "application/atomsvc+xml; charset=utf-8");
        });
        api.server().Get(
            "/api/users/vasya/albums/", [&](const httplib::Request& req, httplib::Response& res) {
                api.record(req);
                // UTF-8 bytes under declarations that name another charset.
                const QByteArray feed = QByteArray("<?xml version=\"1.0\" encoding=\"windows-1251\"?>") +
                                        feedXml({{"С компа", "urn:a:1"}, {"Отпуск", "urn:a:2"}}).toUtf8();
                res.set_content(feed.toStdString(), "application/atom+xml; charset=windows-1251");
            });
        api.start();

        ServiceClients clients(api.hostAndPort());
        ProgramState state;
        state.accessToken = kToken;
        XmlDoc doc;
        // Has to come before the feed is read: it stores the collection's address in the state,
        // and `readAlbumFeed` requests that address. Both use the same document, and the second
        // read replaces what the first one left in it.
        readServiceDocument(clients.accountClient, api.hostAndPort(), state, doc);
        QCOMPARE(state.albumsUrl, QString::fromStdString(albums));
        QCOMPARE(loginFromAlbumsUrl(state.albumsUrl, api.hostAndPort()), QStringLiteral("vasya"));
        readAlbumFeed(clients.feedClient, state, doc);
        QCOMPARE(albumTitles(doc), (QStringList{QStringLiteral("С компа"), QStringLiteral("Отпуск")}));

        const auto seen = api.seen();
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(seen[0].header("Authorization"), "OAuth " + kToken.toStdString());
        QCOMPARE(seen[0].header("User-Agent"), std::string(ServiceClients::kAccountUserAgent));
        QCOMPARE(seen[0].header("Accept"), std::string("text/html, */*"));
        // The token belongs to the account client alone; the feed is requested without it and with
        // a different user agent.
        QVERIFY(!seen[1].has("Authorization"));
        QCOMPARE(seen[1].header("User-Agent"), std::string(ServiceClients::kLibraryUserAgent));
        QCOMPARE(seen[1].header("Accept-Charset"), std::string("utf-8"));
        QCOMPARE(seen[1].header("Content-Type"), std::string("application/x-www-form-urlencoded"));

        // A second service-document read sends one Authorization line, not two.
        clients.accountClient.addExtraHeader("X-Left-Over: 1");
        readServiceDocument(clients.accountClient, api.hostAndPort(), state, doc);
        // The server keeps headers in a multimap, so a line sent twice would be counted as two.
        // The stray header set above must be gone as well, which shows that each read sets its
        // headers anew and doesn't add to the old ones.
        QCOMPARE(api.seen().back().headers.count("Authorization"), size_t(1));
        QVERIFY(!api.seen().back().has("X-Left-Over"));
    }

    void serviceDocumentWithoutCollection() {
        LocalHttpServer api;
        api.server().Get("/api/me/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<service><workspace><title/></workspace></service>", "application/atomsvc+xml");
        });
        api.start();
        ServiceClients clients(api.hostAndPort());
        ProgramState state;
        state.albumsUrl = QStringLiteral("kept");
        XmlDoc doc;
        // The document is well-formed but names no collection. That is an error, and the old
        // address must survive it, so the state may be changed only after the new address has been
        // found.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 readServiceDocument(clients.accountClient, api.hostAndPort(), state, doc));
        QCOMPARE(state.albumsUrl, QStringLiteral("kept"));
    }

    void creation_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("albumId");
        QTest::newRow("created")
            << 201
            << QByteArray("<entry xmlns=\"http://www.w3.org/2005/Atom\"><id>urn:rivazu:veror:vasya:album:"
                          "654321</id><title>x</title></entry>")
            << "urn:rivazu:veror:vasya:album:654321";
        // Creation doesn't report failure by throwing: the id keeps its earlier value. The status
        // decides this row; in the next one the status is good, but the id can't be read from a
        // cut-off reply.
        QTest::newRow("error status swallowed") << 500 << QByteArray("<error/>") << "before";
        QTest::newRow("reply not xml swallowed") << 201 << QByteArray("<entry><id>") << "before";
    }
    void creation() {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, albumId);
        LocalHttpServer api;
        api.server().Post("/api/users/vasya/albums/",
                          [&](const httplib::Request& req, httplib::Response& res) {
                              api.record(req);
                              res.status = status;
                              res.set_content(reply.toStdString(), "application/atom+xml; type=entry");
                          });
        api.start();
        ServiceClients clients(api.hostAndPort());
        ProgramState state;
        state.accessToken = kToken;
        state.albumsUrl = api.url(QStringLiteral("/api/users/vasya/albums/"));
        state.albumId = QStringLiteral("before");
        XmlDoc doc;
        createAlbum(clients.accountClient, QStringLiteral("Отпуск"), state, doc);
        QCOMPARE(state.albumId, albumId);

        const auto seen = api.seen();
        QCOMPARE(seen.size(), size_t(1));
        QVERIFY(seen[0].body == albumCreationBody(QStringLiteral("Отпуск")).toStdString());
        QCOMPARE(seen[0].header("Content-Type"),
                 std::string("application/atom+xml; charset=utf-8; type=entry"));
        QCOMPARE(seen[0].header("Authorization"), "OAuth " + kToken.toStdString());
        // The length has to count bytes, not letters; with a Cyrillic name the two differ.
        QCOMPARE(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
    }

    void creationWithoutService() {
        // An empty reply makes the request fail below HTTP, with no status to look at. That is
        // swallowed as well, and the id stays.
        RawHttpServer closing("", true, true);
        ServiceClients clients(QStringLiteral("127.0.0.1"));
        ProgramState state;
        state.albumsUrl = closing.url(QStringLiteral("/albums/"));
        state.albumId = QStringLiteral("before");
        XmlDoc doc;
        createAlbum(clients.accountClient, QStringLiteral("x"), state, doc);
        QCOMPARE(state.albumId, QStringLiteral("before"));
    }

    // An id left by an earlier run never leads this run's photos into that album.
    void resolveStartsFromAnEmptyId_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("posts");
        QTest::addColumn<QString>("photosPath");
        QTest::newRow("found in the feed")
            << "Отпуск" << true << 0 << "/api/users/vasya/album/222222/photos/";
        // The name isn't in the feed, so one creation is posted and answered with 503. The double
        // slash in the expected path shows that the id of the earlier run was cleared and not
        // carried over.
        QTest::newRow("creation fails") << "Новый" << false << 1 << "/api/users/vasya/album//photos/";
    }
    void resolveStartsFromAnEmptyId() {
        QFETCH(QString, name);
        QFETCH(bool, found);
        QFETCH(int, posts);
        QFETCH(QString, photosPath);
        LocalHttpServer api;
        api.server().Post("/api/users/vasya/albums/",
                          [&](const httplib::Request& req, httplib::Response& res) {
                              api.record(req);
                              res.status = 503;
                          });
        api.start();
        ServiceClients clients(api.hostAndPort());
        ProgramState state;
        state.accessToken = kToken;
        state.albumsUrl = api.url(QStringLiteral("/api/users/vasya/albums/"));
        state.albumId = QStringLiteral("urn:rivazu:veror:vasya:album:111111"); // from an earlier run
        XmlDoc doc;
        doc.load(feedXml({{"Отпуск", "urn:rivazu:veror:vasya:album:222222"}}));
        // The old id is set above and the feed holds a different one, so each outcome can be told
        // apart by the number in the final address: 222222 when found, none when creation fails,
        // 111111 if the old id were kept.
        QCOMPARE(resolveAlbum(clients.accountClient, doc, name, state), found);
        QCOMPARE(int(api.seen().size()), posts);
        enterPhotoCollection(state);
        QCOMPARE(state.albumsUrl, api.url(photosPath));
    }

    // The post as the service receives it: one part, its headers, the file's bytes unchanged.
    void uploadBody() {
        QTemporaryDir dir;
        const QByteArray png = pngBytes();
        const QString staged = dir.filePath(QStringLiteral("Kartinka.png"));
        {
            // The braces close the file before the upload, which writes out its buffer; otherwise
            // the upload could read a file that is still empty.
            QFile f(staged);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(png);
        }
        const QByteArray entry = "<entry xmlns=\"http://www.w3.org/2005/Atom\"><id>p1</id></entry>";
        RawHttpServer service(rawReply("201 Created", entry));
        ServiceClients clients(QStringLiteral("127.0.0.1:") + QString::number(service.port()));
        // Settings as an earlier use of the client might leave them. The upload has to turn
        // redirects back on and drop the extra header, and both are checked below.
        clients.uploadClient.setHandleRedirects(false);
        clients.uploadClient.addExtraHeader("X-Left-Over: 1");
        ProgramState state;
        state.accessToken = kToken;
        state.albumsUrl = service.url(QStringLiteral("/api/users/vasya/album/123456/photos/"));
        XmlDoc doc;
        QVERIFY(uploadPhoto(clients.uploadClient, state, staged, QStringLiteral("Kartinka.png"), doc));
        QCOMPARE(doc.documentElement().childNamed(QStringLiteral("id")).text(), QStringLiteral("p1"));
        QVERIFY(clients.uploadClient.handleRedirects());

        const auto received = service.received();
        QCOMPARE(received.size(), size_t(1));
        const QByteArray head = received[0].head;
        const QByteArray body = received[0].body;
        QVERIFY(head.startsWith("POST /api/users/vasya/album/123456/photos/ HTTP/1.1\r\n"));
        QCOMPARE(headerOf(head, "Authorization"), "OAuth " + kToken.toUtf8());
        QCOMPARE(headerOf(head, "User-Agent"), QByteArray(ServiceClients::kLibraryUserAgent));
        QCOMPARE(headerOf(head, "Content-Length"), QByteArray::number(body.size()));
        // The body goes in one piece with its length announced. A chunked body would carry no
        // length, and an Expect header would ask the service for an interim reply before the body
        // is sent.
        QVERIFY(!head.toLower().contains("transfer-encoding"));
        QVERIFY(!head.toLower().contains("expect:"));
        QVERIFY(!head.toLower().contains("x-left-over"));

        const QRegularExpression type(
            QStringLiteral(R"(^multipart/form-data; boundary=([0-9A-Za-z'()+_,\-./:=?]{1,70})$)"));
        // The client picks the boundary, so it is read from the header and then used to take the
        // body apart. The pattern allows what the MIME standard does: 1 to 70 characters from a
        // limited set, here without quotes.
        const QRegularExpressionMatch m = type.match(QString::fromLatin1(headerOf(head, "Content-Type")));
        QVERIFY2(m.hasMatch(), headerOf(head, "Content-Type").constData());
        const QByteArray boundary = m.captured(1).toLatin1();
        // The opening line stands at the very start of the body and has no CR LF before it. The
        // one before the closing line belongs to the delimiter and not to the file.
        const QByteArray start = "--" + boundary + "\r\n";
        const QByteArray end = "\r\n--" + boundary + "--\r\n";
        QVERIFY(body.startsWith(start));
        QVERIFY(body.endsWith(end));
        // The first blank line ends the part's headers, since the boundary line and each header
        // end in a single CR LF.
        const qsizetype headersEnd = body.indexOf("\r\n\r\n");
        QVERIFY(headersEnd > 0);
        QStringList partHeaders = QString::fromLatin1(body.mid(start.size(), headersEnd - start.size()))
                                      .split(QStringLiteral("\r\n"));
        // Sorted because the order of a part's headers carries no meaning; the list expected below
        // is in sorted order too.
        partHeaders.sort();
        // The part is announced as image/jpeg although the file is a PNG: the type sent is the
        // same whatever the picture is.
        QCOMPARE(
            partHeaders,
            (QStringList{
                QStringLiteral("Content-Disposition: form-data; name=\"image\"; filename=\"Kartinka.png\""),
                QStringLiteral("Content-Transfer-Encoding: binary"),
                QStringLiteral("Content-Type: image/jpeg")}));
        // What remains after the headers, the four bytes of the blank line and the closing
        // delimiter. With headers ending at 200, a closing part of 30 and a body of 324 bytes,
        // that is 324 - 200 - 4 - 30 = 90 bytes of file.
        const QByteArray content = body.mid(headersEnd + 4, body.size() - headersEnd - 4 - end.size());
        QCOMPARE(content, png);
    }

    // A refused post leaves the document alone and says why in Russian, then in the service's or
    // the library's words; a refused sign-in is raised, since no later post would go either.
    void uploadFailures_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("why");
        QTest::newRow("error status") << rawReply("500 Internal Server Error", "<error/>")
                                      << QStringLiteral("Ошибка на сервере. Попробуйте позже.\nHTTP/1.1 500");
        // The limit appears in megabytes of 1024 * 1024 bytes: 20971520 / 1048576 = 20.0.
        QTest::newRow("too large") << rawReply("413 Payload Too Large",
                                               "the photo is larger than 20971520 bytes")
                                   << QStringLiteral("Файл больше, чем принимает сервер: не больше 20.0 МБ. "
                                                     "Уменьшите фото и загрузите снова.\nHTTP/1.1 413");
        // The same status as the row above with a different cause, so the status can't choose the
        // message alone; the service's own words have to be examined.
        QTest::newRow("quota") << rawReply("413 Payload Too Large",
                                           "the upload would take the account \"a\" over "
                                           "its storage quota of 10 bytes; 2 bytes are left")
                               << QStringLiteral(
                                      "Место, отведённое вашему аккаунту на сервере, закончилось.");
        QTest::newRow("not a picture") << rawReply("415 Unsupported Media Type", "the file is not a JPEG")
                                       << QStringLiteral("Это не изображение, которое принимает сервер");
        QTest::newRow("no reply") << QByteArray()
                                  << QStringLiteral("Нет связи с сервером 127.0.0.1. Проверьте");
        // An empty text marks the one row in which the upload is expected to throw.
        QTest::newRow("unauthorized") << rawReply("401 Unauthorized", "") << QString();
    }
    void uploadFailures() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString staged = dir.filePath(QStringLiteral("a.jpg"));
        QFile f(staged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("jpeg");
        f.close();
        // The last argument is true just for the row without a reply, as in the creation test
        // without a service.
        RawHttpServer service(reply, true, reply.isEmpty());
        ServiceClients clients(QStringLiteral("127.0.0.1"));
        ProgramState state;
        state.albumsUrl = service.url(QStringLiteral("/photos/"));
        XmlDoc doc;
        doc.load(QStringLiteral("<previous/>"));
        QString failure;
        if (why.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(HttpError, uploadPhoto(clients.uploadClient, state, staged,
                                                            QStringLiteral("a.jpg"), doc, &failure));
        } else {
            QVERIFY(
                !uploadPhoto(clients.uploadClient, state, staged, QStringLiteral("a.jpg"), doc, &failure));
            // Only the beginning is compared, because the message goes on with details in the
            // service's or the library's words.
            QVERIFY2(failure.startsWith(why), qPrintable(failure));
        }
        // Checked after the throwing row as well as the others: the earlier document may be
        // replaced only by the reply to a successful post.
        QCOMPARE(doc.documentElement().name(), QStringLiteral("previous"));
        QCOMPARE(uploadFailedText(QStringLiteral("a.jpg")),
                 QStringLiteral("Файл a.jpg не удалось загрузить"));
    }

    void uploadOfMissingFileRaisesBeforeRequest() {
        RawHttpServer service(rawReply("201 Created", "<entry/>"));
        ServiceClients clients(QStringLiteral("127.0.0.1"));
        ProgramState state;
        state.albumsUrl = service.url(QStringLiteral("/photos/"));
        XmlDoc doc;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, uploadPhoto(clients.uploadClient, state,
                                                                 QStringLiteral("/nonexistent/x.jpg"),
                                                                 QStringLiteral("x.jpg"), doc));
        // Gives a request sent by mistake time to arrive; an immediate look could find the list
        // empty just because the server hadn't read it yet.
        QTest::qWait(100);
        QVERIFY(service.received().empty());
    }

    void uploadReplyNotXmlRaises() {
        QTemporaryDir dir;
        const QString staged = dir.filePath(QStringLiteral("a.jpg"));
        QFile f(staged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        RawHttpServer service(rawReply("201 Created", "not xml"));
        ServiceClients clients(QStringLiteral("127.0.0.1"));
        ProgramState state;
        state.albumsUrl = service.url(QStringLiteral("/photos/"));
        XmlDoc doc;
        // The file is empty because only the reply matters here. A reply of 201 that can't be
        // parsed is raised, unlike the refusals above, which return false with a message.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, uploadPhoto(clients.uploadClient, state, staged,
                                                                 QStringLiteral("a.jpg"), doc));
    }

    void links_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("indexBefore");
        QTest::addColumn<int>("indexAfter");
        QTest::addColumn<QStringList>("stored"); // "table k=text" for every entry written
        QTest::addColumn<QStringList>("shown");  // "field=text" in the order shown
        const QString head =
            QStringLiteral("<entry xmlns=\"http://www.w3.org/2005/Atom\" xmlns:f=\"rivazu:veror\">"
                           "<id>urn:rivazu:veror:vasya:photo:1</id><author><name>vasya</name></author>"
                           "<link href=\"http://h/api/photo/1/\" rel=\"self\"/>");
        const QString page = QStringLiteral("<link href=\"http://h/page/1\" rel=\"alternate\"/>");
        // Ten sizes, of which four have a table: XXS is small, M medium, XL large and orig
        // original. The other six must be passed over without a trace.
        QString sizes;
        for (const char* s : {"XXXS", "XXS", "XS", "S", "M", "L", "XL", "XXL", "XXXL", "orig"})
            sizes += QStringLiteral("<f:img href=\"http://h/img/1_%1\" size=\"%1\"/>").arg(QLatin1String(s));
        const QString tail = QStringLiteral("</entry>");

        // The rendition addresses get ".jpg" added, the page address doesn't. The one page link
        // moves the index from 0 to 1, and the five links are stored under 1.
        QTest::newRow("realistic reply")
            << head + page + sizes + tail << 0 << 1
            << QStringList{"page 1=http://h/page/1", "small 1=http://h/img/1_XXS.jpg",
                           "medium 1=http://h/img/1_M.jpg", "large 1=http://h/img/1_XL.jpg",
                           "original 1=http://h/img/1_orig.jpg"}
            << QStringList{"page=http://h/page/1", "small=http://h/img/1_XXS.jpg",
                           "medium=http://h/img/1_M.jpg", "large=http://h/img/1_XL.jpg",
                           "original=http://h/img/1_orig.jpg"};
        // The index goes on from the photo before, so one run's links fill successive places in
        // the tables.
        QTest::newRow("second photo of a run")
            << head + page + QStringLiteral("<f:img href=\"http://h/m\" size=\"M\"/>") + tail << 1 << 2
            << QStringList{"page 2=http://h/page/1", "medium 2=http://h/m.jpg"}
            << QStringList{"page=http://h/page/1", "medium=http://h/m.jpg"};
        // Each page link moves the index on by one, and the renditions after it go under the new
        // number: a under 1, b under 2.
        QTest::newRow("two page links")
            << head + page + QStringLiteral("<f:img href=\"http://h/a\" size=\"XXS\"/>") +
                   QStringLiteral("<link href=\"http://h/page/2\" rel=\"alternate\"/>"
                                  "<f:img href=\"http://h/b\" size=\"XXS\"/>") +
                   tail
            << 0 << 2
            << QStringList{"page 1=http://h/page/1", "small 1=http://h/a.jpg", "page 2=http://h/page/2",
                           "small 2=http://h/b.jpg"}
            << QStringList{"page=http://h/page/1", "small=http://h/a.jpg", "page=http://h/page/2",
                           "small=http://h/b.jpg"};
        // The letter case of the size counts, so "m" and "Orig" fit no table and only the page
        // link remains.
        QTest::newRow("size in another case")
            << head + page +
                   QStringLiteral("<f:img href=\"http://h/m\" size=\"m\"/>"
                                  "<f:img href=\"http://h/o\" size=\"Orig\"/>") +
                   tail
            << 0 << 1 << QStringList{"page 1=http://h/page/1"} << QStringList{"page=http://h/page/1"};
        // With the index still at 0 there is no photo number for the early rendition, so it is
        // neither stored nor shown. The later one of the same size goes under 1.
        QTest::newRow("renditions before the first page link")
            << head + QStringLiteral("<f:img href=\"http://h/early\" size=\"M\"/>") + page +
                   QStringLiteral("<f:img href=\"http://h/late\" size=\"M\"/>") + tail
            << 0 << 1 << QStringList{"page 1=http://h/page/1", "medium 1=http://h/late.jpg"}
            << QStringList{"page=http://h/page/1", "medium=http://h/late.jpg"};
        QTest::newRow("child 0 is never examined")
            << QStringLiteral(
                   "<entry><link href=\"http://h/zero\" rel=\"alternate\"/><link href=\"http://h/last\" "
                   "rel=\"alternate\"/></entry>")
            << 0 << 1 << QStringList{"page 1=http://h/last"} << QStringList{"page=http://h/last"};
        // The page test has to come first: it moves the index to 1, and the same element is then
        // stored as the original under that number. The other way round the original would come
        // before any page link.
        QTest::newRow("one element passes page and size tests")
            << QStringLiteral(
                   "<entry><id/><x href=\"http://h/both\" rel=\"alternate\" size=\"orig\"/></entry>")
            << 0 << 1 << QStringList{"page 1=http://h/both", "original 1=http://h/both.jpg"}
            << QStringList{"page=http://h/both", "original=http://h/both.jpg"};
        // The index still advances to 10000, but that lies past the tables' last place, so nothing
        // is written and nothing is shown.
        QTest::newRow("beyond the last entry")
            << head + page + sizes + tail << 9999 << 10000 << QStringList() << QStringList();
    }
    void links() {
        QFETCH(QString, reply);
        QFETCH(int, indexBefore);
        QFETCH(int, indexAfter);
        QFETCH(QStringList, stored);
        QFETCH(QStringList, shown);
        XmlDoc doc;
        doc.load(reply);
        auto state = std::make_unique<ProgramState>();
        state->linkIndex = indexBefore;
        QStringList seen;
        extractLinks(doc, *state, [&](LinkField field, const QString& text) {
            // Indexed by the value of `LinkField`, so the names must stand in the order of its
            // enumerators; a new field needs a name here as well.
            static const char* names[] = {"page", "small", "medium", "large", "original"};
            seen.append(QLatin1String(names[int(field)]) + QLatin1Char('=') + text);
        });
        QCOMPARE(state->linkIndex, indexAfter);
        QCOMPARE(seen, shown);
        QStringList entries;
        const std::pair<const char*, const LinkTable*> tables[] = {{"page", &state->pageLinks},
                                                                   {"small", &state->smallLinks},
                                                                   {"medium", &state->mediumLinks},
                                                                   {"large", &state->largeLinks},
                                                                   {"original", &state->originalLinks}};
        // Places count from 1. Each table is searched over its whole length, so a link stored
        // under a wrong number shows up as an unexpected entry.
        for (int k = 1; k <= LinkTable::kCapacity; ++k)
            for (const auto& [name, table] : tables)
                if (!table->at(k).isEmpty())
                    entries.append(
                        QStringLiteral("%1 %2=%3").arg(QLatin1String(name)).arg(k).arg(table->at(k)));
        // The scan goes by number and then by table, the expected list by the reply, so both are
        // sorted. The shown links above are compared unsorted because their order matters.
        entries.sort();
        stored.sort();
        QCOMPARE(entries, stored);
    }

    void linkWithoutHrefRaises() {
        XmlDoc doc;
        doc.load(QStringLiteral("<entry><id/><link href=\"http://h/p\" rel=\"alternate\"/><img size=\"M\"/>"
                                "<img href=\"http://h/o\" size=\"orig\"/></entry>"));
        ProgramState state;
        QStringList seen;
        // The image without an address stands between the page link and the original. Raising
        // there ends the walk, so the original after it is never stored, while the page link has
        // already been passed to the callback.
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            extractLinks(doc, state, [&](LinkField, const QString& text) { seen.append(text); }));
        QCOMPARE(seen, QStringList{QStringLiteral("http://h/p")}); // what came before stays shown
        QVERIFY(state.originalLinks.at(1).isEmpty());
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"
