/*
 * Checks XmlDoc and XmlNode in two ways: against values written out in the rows, and against Qt's
 * own DOM reading the same text. Cases with many inputs are pairs of slots, where the _data slot
 * fills a table and QtTest runs its partner once per row. The comparison with the DOM walks both
 * trees together and reports a difference with the path to it. Refusal cases also ask for the root
 * after the failed load, because such a load has to leave the document empty.
 */
#include "service/xml_doc.h"
#include "test_outcome.h"

#include "dom_reference.h"

#include <QtTest>

#include <stdexcept>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

XmlNode rootOf(XmlDoc& doc, const QString& xml) {
    doc.load(xml);
    return doc.documentElement();
}

// Qt's DOM reads the same documents with the same reader underneath; the compact tree must show
// exactly what the DOM shows through every call the program makes.
void compareWithDom(const XmlNode& mine, const QDomNode& dom, const QString& path) {
    const QString where = path + QLatin1Char('/') + dom.nodeName();
    // By default a failed QVERIFY2 only returns from the call it stands in, so the levels above go
    // on with the next sibling and may report more differences.
    QVERIFY2(mine.name() == dom.nodeName(), qPrintable(where + QStringLiteral(": ") + mine.name()));
    QVERIFY2(mine.text() == domText(dom), qPrintable(where + QStringLiteral(": ") + mine.text()));
    // A null and an empty QString compare equal, so the check above can't tell them apart; this
    // one makes the two trees agree on null as well.
    QVERIFY2(mine.text().isNull() == domText(dom).isNull(), qPrintable(where));
    if (dom.isElement()) {
        const QDomNamedNodeMap attributes = dom.attributes();
        for (int i = 0; i < attributes.count(); ++i) {
            const QDomNode a = attributes.item(i);
            QVERIFY2(mine.attribute(a.nodeName()) == a.nodeValue(),
                     qPrintable(where + QLatin1Char('@') + a.nodeName()));
        }
        // The loop above only meets attributes the DOM has. These names test the other direction:
        // namespace declarations and a made-up name must be present or absent on both sides alike.
        for (const QString& absent :
             {QStringLiteral("xmlns"), QStringLiteral("xmlns:f"), QStringLiteral("none")})
            QVERIFY2(mine.attribute(absent).has_value() == dom.toElement().hasAttribute(absent),
                     qPrintable(where + QLatin1Char('@') + absent));
    } else {
        // Nodes that aren't elements carry no attributes, and asking for one has to give nullopt
        // and not throw.
        QVERIFY2(!mine.attribute(QStringLiteral("href")).has_value(), qPrintable(where));
    }
    const QList<QDomNode> expected = domChildren(dom);
    const QList<XmlNode> children = mine.children();
    QVERIFY2(mine.childCount() == expected.size(), qPrintable(where));
    // Both sizes are checked before the loop because it uses one index for both lists.
    QVERIFY2(children.size() == expected.size(), qPrintable(where));
    for (qsizetype i = 0; i < children.size(); ++i) {
        QCOMPARE(mine.child(int(i)).name(), children[i].name());
        compareWithDom(children[i], expected[i], where);
        // For a prefixed child such as f:title this asks for "f:title" and then "title", so lookup
        // by qualified and by local name are both held to domChildNamed, also when an earlier
        // sibling has the same local name.
        for (const QString& n : {expected[i].nodeName(), expected[i].localName()}) {
            const QDomNode named = domChildNamed(dom, n);
            const XmlNode found = mine.childNamed(n);
            QVERIFY2(found.isEmpty() == named.isNull(),
                     qPrintable(where + QStringLiteral(" childNamed ") + n));
            if (!named.isNull()) {
                QCOMPARE(found.name(), named.nodeName());
                QCOMPARE(found.text(), domText(named));
            }
        }
    }
}

} // namespace

// QtTest finds the private slots through the moc data; slots ending in _data supply rows and are
// not run as tests. Each test makes its own XmlDoc, so no slot depends on another.
class TestXmlDoc : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Whitespace between elements is no node, so children count as the child elements.
    void childrenByIndex() {
        XmlDoc doc;
        const XmlNode root =
            rootOf(doc, QStringLiteral("<?xml version=\"1.0\"?>\n<feed>\n  <id>1</id>\n  <title> A </title>\n"
                                       "  <entry><title>x</title></entry>\n</feed>\n"));
        QCOMPARE(root.childCount(), 3);
        QCOMPARE(root.child(0).name(), QStringLiteral("id"));
        QCOMPARE(root.child(1).text(), QStringLiteral(" A "));
        QCOMPARE(root.child(2).child(0).text(), QStringLiteral("x"));
        // The text of an element is joined from its descendants: entry has no text of its own and
        // still gives the "x" of its title.
        QCOMPARE(root.child(2).text(), QStringLiteral("x"));
    }

    void missingChildThrows_data() {
        QTest::addColumn<int>("index");
        // The root has two children, b and c, so the valid indexes are 0 and 1; 2 is the first one
        // past them and -1 the first one before.
        QTest::newRow("past the end") << 2;
        QTest::newRow("negative") << -1;
    }
    void missingChildThrows() {
        QFETCH(int, index);
        XmlDoc doc;
        const XmlNode root = rootOf(doc, QStringLiteral("<a><b/><c/></a>"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, root.child(index));
        // child(0) is the empty element b, so here even index 0 is out of range.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, root.child(0).child(0));
    }

    void childNamed_data() {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("text");
        const QString atom = QStringLiteral("http://www.w3.org/2005/Atom");
        QTest::newRow("plain name, no namespace") << "<e><id>1</id><title>T</title></e>"
                                                  << "title" << true << "T";
        QTest::newRow("first of two") << "<e><title>1</title><title>2</title></e>"
                                      << "title" << true << "1";
        QTest::newRow("letter case counts") << "<e><Title>T</Title></e>"
                                            << "title" << false << "";
        QTest::newRow("absent") << "<e><id>1</id></e>"
                                << "title" << false << "";
        QTest::newRow("default namespace") << "<e xmlns=\"" + atom + "\"><title>T</title></e>"
                                           << "title" << true << "T";
        // f:title stands first, so a lookup by local name alone would give "F"; the expected "T"
        // shows that the parent's namespace takes part in the match.
        QTest::newRow("other namespace is skipped")
            << "<e xmlns=\"" + atom + "\" xmlns:f=\"rivazu:veror\"><f:title>F</f:title><title>T</title></e>"
            << "title" << true << "T";
        QTest::newRow("only in another namespace")
            << "<e xmlns=\"" + atom + "\" xmlns:f=\"rivazu:veror\"><f:title>F</f:title></e>"
            << "title" << false << "";
        QTest::newRow("namespace compared without case")
            << "<e xmlns=\"" + atom + "\" xmlns:a=\"HTTP://WWW.W3.ORG/2005/ATOM\"><a:title>T</a:title></e>"
            << "title" << true << "T";
        QTest::newRow("qualified name") << "<a:e xmlns:a=\"" + atom + "\"><a:title>T</a:title></a:e>"
                                        << "a:title" << true << "T";
        // The parent e has no namespace to compare with, so f:id answers to plain "id".
        QTest::newRow("node without namespace takes any") << "<e xmlns:f=\"rivazu:veror\"><f:id>7</f:id></e>"
                                                          << "id" << true << "7";
    }
    void childNamed() {
        QFETCH(QString, xml);
        QFETCH(QString, name);
        QFETCH(bool, found);
        QFETCH(QString, text);
        XmlDoc doc;
        const XmlNode child = rootOf(doc, xml).childNamed(name);
        QCOMPARE(!child.isEmpty(), found);
        QCOMPARE(child.text(), text);
        QVERIFY(!child.text().isNull() || !found); // an absent child still reads as text
        QCOMPARE(child.attribute(QStringLiteral("href")), std::nullopt);
    }

    void attributes_data() {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("value");
        QTest::newRow("present") << "<l href=\"http://x/1\"/>" << true << "http://x/1";
        QTest::newRow("empty is not absent") << "<l href=\"\"/>" << true << "";
        QTest::newRow("absent") << "<l rel=\"alternate\"/>" << false << "";
        QTest::newRow("name case counts") << "<l HREF=\"x\"/>" << false << "";
    }
    void attributes() {
        QFETCH(QString, xml);
        QFETCH(bool, present);
        QFETCH(QString, value);
        XmlDoc doc;
        const XmlNode root = rootOf(doc, xml);
        const std::optional<QString> a = root.attribute(QStringLiteral("href"));
        QCOMPARE(a.has_value(), present);
        if (present) {
            QCOMPARE(*a, value);
            QCOMPARE(root.attributeText(QStringLiteral("href")), value);
        } else {
            // An optional without a value is unequal to any string, so this fails if an absent
            // attribute ever comes back as an empty one.
            QVERIFY(a != QStringLiteral(""));
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, root.attributeText(QStringLiteral("href")));
        }
    }

    // Documents with every kind of node; each is read by the compact tree and by Qt's DOM.
    void sameAsDom_data() {
        QTest::addColumn<QString>("xml");
        const QString atom = QStringLiteral("xmlns=\"http://www.w3.org/2005/Atom\"");
        QTest::newRow("album feed")
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed " + atom +
                   " xmlns:app=\"http://www.w3.org/2007/app\" xmlns:f=\"rivazu:veror\">\n"
                   "<id>urn:a</id>\n<author><name>anna</name></author>\n<title>Альбомы</title>\n"
                   "<updated>2026-01-01T00:00:00Z</updated>\n<link href=\"http://h/a/\" rel=\"self\"/>\n"
                   "<entry><id>urn:1</id><title>С компа</title><summary></summary>"
                   "<link href=\"http://h/album/1/\" rel=\"self\"/><f:image-count value=\"0\"/></entry>\n"
                   "<entry><title>Второй</title><app:edited>x</app:edited></entry>\n</feed>\n";
        // XML counts only space, tab, carriage return and line feed as white space, so the
        // no-break space and U+2003 are ordinary characters; the row holds the tree to the DOM's
        // choice for each, also inside CDATA.
        QTest::newRow("white space kinds") << QStringLiteral(
            "<a> <b>x</b>\t\r\n<c>  </c><d><![CDATA[ ]]></d><e>\u00a0</e>\u00a0<f>\u2003</f> y </a>");
        QTest::newRow("mixed content")
            << QStringLiteral("<a>one<b>two<c>three</c></b>four<![CDATA[<five>]]></a>");
        // An XML reader turns \r\n and a lone \r into \n, but a line feed written as &#10; in an
        // attribute stays a line feed.
        QTest::newRow("references and line ends")
            << QStringLiteral("<a t=\"1&amp;2&#10;3\">a &amp; b&#65;c&lt;\r\nd\re</a>");
        QTest::newRow("comments and instructions") << QStringLiteral(
            "<!--before--><?pi before?><a><!--k--><?pi data here?><?empty?><b/><!----></a><!--after-->");
        QTest::newRow("namespaces and prefixed attributes")
            << QStringLiteral("<a xmlns=\"u\" xmlns:p=\"v\" p:x=\"1\" y=\"2\"><p:b p:z=\"3\"/><b xmlns=\"\"/>"
                              "<P:c xmlns:P=\"U\"/></a>");
        QTest::newRow("internal entity with markup")
            << QStringLiteral("<!DOCTYPE a [<!ENTITY e \"ent<i>x</i>\">]><a>1&e;2</a>");
        QTest::newRow("default attribute")
            << QStringLiteral("<!DOCTYPE a [<!ATTLIST a d CDATA \"def\">]><a/>");
        // The external document type isn't read, so q might be declared there and the reference
        // stays unresolved without being an error. Without a document type the same reference is
        // refused, as a row of refusedLikeDom_data() shows.
        QTest::newRow("unresolved entity") << QStringLiteral("<!DOCTYPE a SYSTEM \"x.dtd\"><a>p&q;r<b/></a>");
        QTest::newRow("empty root") << QStringLiteral("<a/>");
        QTest::newRow("document type after a comment")
            << QStringLiteral("<?xml version=\"1.0\"?><!--c--><!DOCTYPE a><a/>");
    }
    void sameAsDom() {
        QFETCH(QString, xml);
        QDomDocument dom;
        // The second argument turns on namespace processing; without it localName() would have
        // nothing to offer to compareWithDom().
        QVERIFY(dom.setContent(xml, true));
        XmlDoc doc;
        doc.load(xml);
        compareWithDom(doc.documentElement(), dom.documentElement(), QString());
    }

    // Reply bytes are read as UTF-8 whatever they declare: loadUtf8 gives what load gives for
    // the decoded text, whether it hands the reader the bytes or decodes them first.
    void utf8Bytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray feed =
            QStringLiteral("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Альбомы</title>"
                           "<entry><title>С компа</title></entry></feed>")
                .toUtf8();
        QTest::newRow("no declaration") << feed;
        QTest::newRow("declared utf-8") << "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + feed;
        QTest::newRow("declared UTF-8") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + feed;
        QTest::newRow("declared windows-1251") << "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + feed;
        QTest::newRow("declared UTF-16") << "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + feed;
        QTest::newRow("declared unknown encoding")
            << "<?xml version=\"1.0\" encoding=\"window.-1251\"?>" + feed;
        QTest::newRow("byte-order mark") << "\xEF\xBB\xBF" + feed;
        // 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte, which y is not, so
        // decoding puts replacement characters in their place.
        QTest::newRow("invalid sequence") << QByteArray("<a>x\xFF\xC3y</a>");
        // The length is given because the bytes contain zeros, at which the constructor would
        // otherwise stop: four characters of two bytes make 8, and the mark in the next row adds
        // 2.
        QTest::newRow("UTF-16 without a mark") << QByteArray("<\0a\0/\0>\0", 8);
        QTest::newRow("UTF-16 with a mark") << QByteArray("\xFF\xFE<\0a\0/\0>\0", 10);
        QTest::newRow("not XML") << QByteArray("<html><br></html>");
    }
    void utf8Bytes() {
        QFETCH(QByteArray, bytes);
        const QString text = QString::fromUtf8(bytes);
        QDomDocument dom;
        const bool domAccepts = dom.setContent(text, true);
        XmlDoc doc;
        // A document is loaded first so that a failed loadUtf8() has an old root to get rid of;
        // the second check below fails if that root can still be reached.
        doc.load(QStringLiteral("<stale/>"));
        if (!domAccepts) {
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.loadUtf8(bytes));
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.documentElement());
            return;
        }
        doc.loadUtf8(bytes);
        compareWithDom(doc.documentElement(), dom.documentElement(), QString());
    }

    // Each row breaks a rule of XML itself, of its namespaces or of where a document type may
    // stand, and refusedLikeDom() first confirms that the DOM refuses it too.
    void refusedLikeDom_data() {
        QTest::addColumn<QString>("xml");
        QTest::newRow("empty") << QString();
        QTest::newRow("only a declaration") << QStringLiteral("<?xml version=\"1.0\"?>");
        QTest::newRow("unclosed") << QStringLiteral("<a><b></a>");
        QTest::newRow("two roots") << QStringLiteral("<a/><b/>");
        QTest::newRow("unbound prefix") << QStringLiteral("<f:a/>");
        QTest::newRow("undeclared entity") << QStringLiteral("<a>&q;</a>");
        QTest::newRow("text after the root") << QStringLiteral("<a/>x");
        QTest::newRow("HTML") << QStringLiteral("<html><body><br></body></html>");
        QTest::newRow("document type inside the root") << QStringLiteral("<a>x<!DOCTYPE b>y</a>");
        QTest::newRow("document type after the root") << QStringLiteral("<a/><!DOCTYPE b>");
        QTest::newRow("two document types") << QStringLiteral("<!DOCTYPE a><!DOCTYPE a><a/>");
    }
    void refusedLikeDom() {
        QFETCH(QString, xml);
        QDomDocument dom;
        QVERIFY(!dom.setContent(xml, true));
        XmlDoc doc;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.load(xml));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.documentElement());
    }

    // Follows one document through its states: empty, loaded, emptied by a failed load, loaded
    // again, cleared. The node kept from the first load is checked after the reload and after
    // clear(), so it can't depend on what the document holds at that time.
    void loading() {
        XmlDoc doc;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.documentElement());
        doc.load(QStringLiteral("<first/>"));
        QCOMPARE(doc.documentElement().name(), QStringLiteral("first"));
        const XmlNode kept = doc.documentElement();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.load(QStringLiteral("<a><b></a>")));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.documentElement()); // nothing stale stays
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.load(QString()));
        doc.load(QStringLiteral("<second><x/></second>"));
        QCOMPARE(doc.documentElement().name(), QStringLiteral("second"));
        QCOMPARE(kept.name(), QStringLiteral("first")); // a node taken earlier stays valid
        doc.clear();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, doc.documentElement());
        QCOMPARE(kept.name(), QStringLiteral("first"));
    }
};

// Q_OBJECT is used in a .cpp file, so the moc output has to be included below the class; without
// it the slots have no meta-object code to link.
KVORBEL_TEST_GUILESS_MAIN(TestXmlDoc)
#include "test_xml_doc.moc"
