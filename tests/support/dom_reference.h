#pragma once

// Qt's DOM as the reference for the compact reply tree: the same reader underneath, read
// through the same calls the program makes (the tests and the fuzz target compare the two).

#include <QDomDocument>
#include <QList>
#include <QString>

namespace kvorbel::test {

inline QString domText(const QDomNode& node) {
    return node.isElement() ? node.toElement().text() : node.nodeValue();
}

// The children the tree counts: all but text that is only white space.
inline QList<QDomNode> domChildren(const QDomNode& node) {
    QList<QDomNode> out;
    for (QDomNode c = node.firstChild(); !c.isNull(); c = c.nextSibling())
        if (!(c.isText() && !c.isCDATASection() && c.nodeValue().trimmed().isEmpty()))
            out.append(c);
    return out;
}

// The first child element in the node's namespace (compared without regard to case; any when
// the node has none) whose qualified or local name is n.
inline QDomNode domChildNamed(const QDomNode& node, const QString& n) {
    for (QDomNode c = node.firstChild(); !c.isNull(); c = c.nextSibling()) {
        if (!c.isElement())
            continue;
        if (!node.namespaceURI().isEmpty() &&
            c.namespaceURI().compare(node.namespaceURI(), Qt::CaseInsensitive) != 0)
            continue;
        if (c.nodeName() == n || c.localName() == n)
            return c;
    }
    return QDomNode();
}

} // namespace kvorbel::test
