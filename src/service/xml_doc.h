#pragma once

#include <QDomDocument>
#include <QDomNode>
#include <QList>
#include <QString>

#include <optional>

namespace kvorbel {

// One node of a loaded reply. Whitespace-only text between elements is not counted, so the
// children of an element in the service's replies are its child elements. A default node is
// empty: no children, no attributes, empty text.
class XmlNode {
public:
    XmlNode() = default;
    explicit XmlNode(const QDomNode& node) : node_(node) {}

    bool isEmpty() const { return node_.isNull(); }
    // The qualified name (with its prefix, if any).
    QString name() const;
    int childCount() const;
    // Child number i, counted from 0; std::runtime_error when there is none.
    XmlNode child(int i) const;
    // All children in document order, found in one walk (child(i) in a loop walks from the
    // first child every time).
    QList<XmlNode> children() const;
    // The first child element in this node's namespace (compared without regard to case; any
    // namespace when this node has none) whose qualified or local name is n. An empty node when
    // there is none, so its text reads as empty.
    XmlNode childNamed(const QString& n) const;
    // nullopt when the node has no such attribute.
    std::optional<QString> attribute(const QString& a) const;
    // The attribute's value; std::runtime_error when it is absent.
    QString attributeText(const QString& a) const;
    // The text the node contains, descendants included.
    QString text() const;

private:
    QDomNode node_;
};

// The DOM document that every reply is parsed into; each load replaces the whole content.
class XmlDoc {
public:
    // std::runtime_error when the text is not well-formed XML.
    void load(const QString& text);
    // The root element; std::runtime_error when nothing is loaded.
    XmlNode documentElement() const;

private:
    QDomDocument document_;
};

} // namespace kvorbel
