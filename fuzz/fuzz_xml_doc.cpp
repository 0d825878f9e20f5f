// The reply document: every input is read by XmlDoc (as text, and as bytes read as UTF-8) and
// by Qt's DOM, which uses the same XML reader underneath. They must accept or refuse it alike,
// and for an accepted document the tree must look the same through every call the program
// makes on it (names, texts, children, attributes, children by name).
//
// Input: the document as UTF-8 (invalid sequences read as U+FFFD), with any declaration.

#include "dom_reference.h"
#include "fuzz_support.h"

#include "service/xml_doc.h"

#include <exception>

using namespace kvorbel;
using namespace kvorbel::test;

namespace {

void compare(const XmlNode& mine, const QDomNode& dom, int depth) {
    FUZZ_CHECK(mine.name() == dom.nodeName());
    const QString text = domText(dom);
    FUZZ_CHECK(mine.text() == text && mine.text().isNull() == text.isNull());
    if (dom.isElement()) {
        const QDomNamedNodeMap attributes = dom.attributes();
        for (int i = 0; i < attributes.count(); ++i)
            FUZZ_CHECK(mine.attribute(attributes.item(i).nodeName()) == attributes.item(i).nodeValue());
        FUZZ_CHECK(!mine.attribute(QStringLiteral("xmlns")).has_value());
    }
    const QList<QDomNode> expected = domChildren(dom);
    const QList<XmlNode> children = mine.children();
    FUZZ_CHECK(children.size() == expected.size() && mine.childCount() == expected.size());
    if (depth > 64)
        return;
    for (qsizetype i = 0; i < children.size(); ++i) {
        compare(children[i], expected[i], depth + 1);
        const QString n =
            expected[i].localName().isEmpty() ? expected[i].nodeName() : expected[i].localName();
        const QDomNode named = domChildNamed(dom, n);
        const XmlNode found = mine.childNamed(n);
        FUZZ_CHECK(found.isEmpty() == named.isNull());
        FUZZ_CHECK(named.isNull() || found.name() == named.nodeName());
    }
}

// Loads with `load` and compares with the DOM's reading of the same text.
template <typename Load> void compareLoad(const Load& load, const QDomDocument& dom, bool domAccepts) {
    XmlDoc doc;
    bool accepted = true;
    try {
        load(doc);
    } catch (const std::exception&) {
        accepted = false;
    }
    FUZZ_CHECK(accepted == domAccepts);
    if (accepted)
        compare(doc.documentElement(), dom.documentElement(), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);
    QDomDocument dom;
    const bool domAccepts = dom.setContent(text, true);
    compareLoad([&](XmlDoc& doc) { doc.load(text); }, dom, domAccepts);
    // Reply bytes read as UTF-8, whatever they declare, read like the decoded text.
    compareLoad([&](XmlDoc& doc) { doc.loadUtf8(bytes); }, dom, domAccepts);
    return 0;
}
