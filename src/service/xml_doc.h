#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace kvorbel {

struct XmlTree;

// One node of a loaded reply. Text that is only white space is not kept, so the children of an
// element in the service's replies are its child elements. A default node is
// empty: no children, no attributes, empty text. A node keeps the document it came from alive,
// so it stays valid after its XmlDoc loads something else.
class XmlNode {
public:
    XmlNode() = default;

    bool isEmpty() const { return tree_ == nullptr; }
    // The qualified name (with its prefix, if any); "#text", "#cdata-section" or "#comment"
    // for those nodes, the target for a processing instruction.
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
    // nullopt when the node has no such attribute (looked up by qualified name).
    std::optional<QString> attribute(const QString& a) const;
    // The attribute's value; std::runtime_error when it is absent.
    QString attributeText(const QString& a) const;
    // The text the node contains, descendants included.
    QString text() const;

private:
    friend class XmlDoc;
    XmlNode(std::shared_ptr<const XmlTree> tree, int index);

    std::shared_ptr<const XmlTree> tree_;
    int index_ = -1;
};

// The document that every reply is parsed into; each load replaces the whole content. The
// parsed tree is compact: nodes in one array in document order, every text and attribute value
// in one string, names stored once each.
class XmlDoc {
public:
    // std::runtime_error when the text is not well-formed XML.
    void load(const QString& text);
    // The same as load(QString::fromUtf8(bytes)): the bytes are read as UTF-8 whatever the
    // document declares; valid UTF-8 is parsed without decoding the whole reply first.
    void loadUtf8(const QByteArray& bytes);
    // The root element; std::runtime_error when nothing is loaded.
    XmlNode documentElement() const;
    // Lets the loaded tree go (nodes taken from it keep it alive); nothing is loaded afterwards.
    void clear() { tree_.reset(); }

private:
    std::shared_ptr<const XmlTree> tree_;
};

} // namespace kvorbel
