#include "service/xml_doc.h"

#include <QtTest>

#include <stdexcept>

using namespace kvorbel;

namespace {

XmlNode rootOf(XmlDoc& doc, const QString& xml) {
    doc.load(xml);
    return doc.documentElement();
}

} // namespace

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
        QCOMPARE(root.child(2).text(), QStringLiteral("x"));
    }

    void missingChildThrows_data() {
        QTest::addColumn<int>("index");
        QTest::newRow("past the end") << 2;
        QTest::newRow("negative") << -1;
    }
    void missingChildThrows() {
        QFETCH(int, index);
        XmlDoc doc;
        const XmlNode root = rootOf(doc, QStringLiteral("<a><b/><c/></a>"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, root.child(index));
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
        QTest::newRow("other namespace is skipped")
            << "<e xmlns=\"" + atom + "\" xmlns:f=\"yandex:fotki\"><f:title>F</f:title><title>T</title></e>"
            << "title" << true << "T";
        QTest::newRow("only in another namespace")
            << "<e xmlns=\"" + atom + "\" xmlns:f=\"yandex:fotki\"><f:title>F</f:title></e>"
            << "title" << false << "";
        QTest::newRow("namespace compared without case")
            << "<e xmlns=\"" + atom + "\" xmlns:a=\"HTTP://WWW.W3.ORG/2005/ATOM\"><a:title>T</a:title></e>"
            << "title" << true << "T";
        QTest::newRow("qualified name") << "<a:e xmlns:a=\"" + atom + "\"><a:title>T</a:title></a:e>"
                                        << "a:title" << true << "T";
        QTest::newRow("node without namespace takes any") << "<e xmlns:f=\"yandex:fotki\"><f:id>7</f:id></e>"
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
            QVERIFY(a != QStringLiteral(""));
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, root.attributeText(QStringLiteral("href")));
        }
    }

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
    }
};

QTEST_GUILESS_MAIN(TestXmlDoc)
#include "test_xml_doc.moc"
