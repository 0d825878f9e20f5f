#include "service/xml_doc.h"

#include "service/http_errors.h"

#include <QDomElement>
#include <QDomNamedNodeMap>

namespace kvorbel {

namespace {

bool counts(const QDomNode& node) {
    return !(node.isText() && !node.isCDATASection() && node.nodeValue().trimmed().isEmpty());
}

} // namespace

QString XmlNode::name() const {
    return node_.nodeName();
}

int XmlNode::childCount() const {
    int n = 0;
    for (QDomNode c = node_.firstChild(); !c.isNull(); c = c.nextSibling())
        if (counts(c))
            ++n;
    return n;
}

XmlNode XmlNode::child(int i) const {
    if (i >= 0) {
        int k = 0;
        for (QDomNode c = node_.firstChild(); !c.isNull(); c = c.nextSibling()) {
            if (!counts(c))
                continue;
            if (k == i)
                return XmlNode(c);
            ++k;
        }
    }
    fail(QStringLiteral("The element \"%1\" has no child number %2").arg(name()).arg(i));
}

QList<XmlNode> XmlNode::children() const {
    QList<XmlNode> out;
    for (QDomNode c = node_.firstChild(); !c.isNull(); c = c.nextSibling())
        if (counts(c))
            out.append(XmlNode(c));
    return out;
}

XmlNode XmlNode::childNamed(const QString& n) const {
    const QString ns = node_.namespaceURI();
    for (QDomNode c = node_.firstChild(); !c.isNull(); c = c.nextSibling()) {
        if (!c.isElement())
            continue;
        if (!ns.isEmpty() && c.namespaceURI().compare(ns, Qt::CaseInsensitive) != 0)
            continue;
        if (c.nodeName() == n || c.localName() == n)
            return XmlNode(c);
    }
    return XmlNode();
}

std::optional<QString> XmlNode::attribute(const QString& a) const {
    if (!node_.isElement())
        return std::nullopt;
    const QDomNamedNodeMap attributes = node_.attributes();
    const QDomNode found = attributes.namedItem(a);
    if (found.isNull())
        return std::nullopt;
    return found.nodeValue();
}

QString XmlNode::attributeText(const QString& a) const {
    const std::optional<QString> value = attribute(a);
    if (!value)
        fail(QStringLiteral("The element \"%1\" has no attribute \"%2\"").arg(name(), a));
    return *value;
}

QString XmlNode::text() const {
    if (node_.isNull())
        return QString();
    if (node_.isElement())
        return node_.toElement().text();
    return node_.nodeValue();
}

void XmlDoc::load(const QString& text) {
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(text, true, &error, &line, &column)) {
        document_ = QDomDocument(); // a failed load leaves nothing stale behind
        fail(QStringLiteral("The reply is not well-formed XML: %1 (line %2, column %3)")
                 .arg(error)
                 .arg(line)
                 .arg(column));
    }
    document_ = document;
}

XmlNode XmlDoc::documentElement() const {
    const QDomElement root = document_.documentElement();
    if (root.isNull())
        fail(QStringLiteral("No XML document is loaded"));
    return XmlNode(root);
}

} // namespace kvorbel
