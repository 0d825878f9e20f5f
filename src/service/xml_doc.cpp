#include "service/xml_doc.h"

#include "service/http_errors.h"

#include <QHashFunctions>
#include <QStringView>
#include <QXmlStreamReader>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvorbel {

struct XmlTree {
    enum class Kind : std::uint8_t { Element, Text, CData, Comment, Instruction, EntityReference };

    // A piece of `pool`. The reader tells an absent value (a processing instruction without
    // data) from an empty one, and so does the tree.
    struct Span {
        qsizetype start = 0;
        qsizetype size = 0;
        bool isNull = false;
    };

    struct Node {
        Kind kind = Kind::Element;
        // Elements, instructions and entity references: an index into `names`.
        int name = -1;
        int firstChild = -1;
        int nextSibling = -1;
        // One past the last descendant: the descendants are the nodes in (index, end).
        int end = 0;
        int firstAttribute = 0;
        int attributeCount = 0;
        // Text, CDATA, comment, instruction data.
        Span value;
    };

    struct Name {
        QString qualified;
        QString local;
        QString namespaceUri;
    };

    struct Attribute {
        int name = -1;
        Span value;
    };

    QString pool;
    std::vector<Node> nodes; // document order; the root element is node 0
    std::vector<Name> names;
    std::vector<Attribute> attributes;

    QStringView view(Span span) const { return QStringView(pool).mid(span.start, span.size); }
    QString string(Span span) const { return span.isNull ? QString() : view(span).toString(); }
    const Name& nameOf(int node) const { return names[static_cast<std::size_t>(nodes[node].name)]; }
};

namespace {

using Kind = XmlTree::Kind;

// Builds a tree from the reader's tokens. Character data that is only white space (any Unicode
// space, not just XML's) is dropped unless it is a CDATA section, like Qt's DOM does; comments
// and instructions outside the root element are not kept.
class TreeBuilder {
public:
    explicit TreeBuilder(XmlTree& tree) : tree_(tree) {}

    // With `onlyUtf8`, reading stops at a declaration of any other encoding; foreignEncoding()
    // then tells so.
    void build(QXmlStreamReader& reader, bool onlyUtf8 = false) {
        while (!reader.atEnd()) {
            switch (reader.readNext()) {
            case QXmlStreamReader::StartDocument:
                if (onlyUtf8 && !reader.documentEncoding().isEmpty() &&
                    reader.documentEncoding().compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0) {
                    foreignEncoding_ = true;
                    return;
                }
                break;
            case QXmlStreamReader::StartElement:
                startElement(reader);
                break;
            case QXmlStreamReader::EndElement:
                endElement();
                break;
            case QXmlStreamReader::Characters:
                if (!open_.empty() && (reader.isCDATA() || !reader.text().trimmed().isEmpty()))
                    addNode(reader.isCDATA() ? Kind::CData : Kind::Text, -1, store(reader.text()));
                break;
            case QXmlStreamReader::Comment:
                if (!open_.empty())
                    addNode(Kind::Comment, -1, store(reader.text()));
                break;
            case QXmlStreamReader::ProcessingInstruction:
                if (!open_.empty())
                    addNode(Kind::Instruction, intern(reader.processingInstructionTarget(), {}),
                            store(reader.processingInstructionData()));
                break;
            case QXmlStreamReader::DTD:
                // The reader lets a document type declaration through anywhere; XML allows one,
                // before the root element.
                if (sawDocumentType_)
                    reader.raiseError(QStringLiteral("Multiple DTD sections are not allowed"));
                else if (!tree_.nodes.empty())
                    reader.raiseError(QStringLiteral("Unexpected token"));
                sawDocumentType_ = true;
                break;
            case QXmlStreamReader::EntityReference:
                if (!open_.empty())
                    addNode(Kind::EntityReference, intern(reader.name(), {}), XmlTree::Span{0, 0, true});
                break;
            default:
                break;
            }
        }
    }

    bool foreignEncoding() const { return foreignEncoding_; }

private:
    struct Open {
        int node;
        int lastChild;
    };

    XmlTree::Span store(QStringView text) {
        const XmlTree::Span span{tree_.pool.size(), text.size(), text.isNull()};
        tree_.pool.append(text);
        return span;
    }

    int intern(QStringView qualified, QStringView namespaceUri) {
        const std::size_t hash = qHash(qualified) ^ (qHash(namespaceUri) * 31u);
        auto [first, last] = index_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            const XmlTree::Name& name = tree_.names[static_cast<std::size_t>(it->second)];
            if (name.qualified == qualified && name.namespaceUri == namespaceUri)
                return it->second;
        }
        const qsizetype colon = qualified.indexOf(QLatin1Char(':'));
        const int id = static_cast<int>(tree_.names.size());
        tree_.names.push_back({qualified.toString(),
                               colon < 0 ? qualified.toString() : qualified.mid(colon + 1).toString(),
                               namespaceUri.toString()});
        index_.emplace(hash, id);
        return id;
    }

    // Appends a node as the last child of the innermost open element.
    int addNode(Kind kind, int name, XmlTree::Span value) {
        const int id = static_cast<int>(tree_.nodes.size());
        XmlTree::Node node;
        node.kind = kind;
        node.name = name;
        node.value = value;
        node.end = id + 1;
        tree_.nodes.push_back(node);
        if (!open_.empty()) {
            Open& parent = open_.back();
            if (parent.lastChild < 0)
                tree_.nodes[static_cast<std::size_t>(parent.node)].firstChild = id;
            else
                tree_.nodes[static_cast<std::size_t>(parent.lastChild)].nextSibling = id;
            parent.lastChild = id;
        }
        return id;
    }

    void startElement(const QXmlStreamReader& reader) {
        // A second root element is an error the reader reports; nothing after it is kept.
        if (open_.empty() && !tree_.nodes.empty())
            return;
        const int id = addNode(Kind::Element, intern(reader.qualifiedName(), reader.namespaceUri()), {});
        const QXmlStreamAttributes attributes = reader.attributes();
        XmlTree::Node& node = tree_.nodes[static_cast<std::size_t>(id)];
        node.firstAttribute = static_cast<int>(tree_.attributes.size());
        node.attributeCount = static_cast<int>(attributes.size());
        for (const QXmlStreamAttribute& attribute : attributes)
            tree_.attributes.push_back({intern(attribute.qualifiedName(), {}), store(attribute.value())});
        open_.push_back({id, -1});
    }

    void endElement() {
        if (open_.empty())
            return;
        tree_.nodes[static_cast<std::size_t>(open_.back().node)].end = static_cast<int>(tree_.nodes.size());
        open_.pop_back();
    }

    XmlTree& tree_;
    std::vector<Open> open_;
    bool sawDocumentType_ = false;
    bool foreignEncoding_ = false;
    std::unordered_multimap<std::size_t, int> index_;
};

} // namespace

XmlNode::XmlNode(std::shared_ptr<const XmlTree> tree, int index) : tree_(std::move(tree)), index_(index) {}

QString XmlNode::name() const {
    if (!tree_)
        return QString();
    switch (tree_->nodes[static_cast<std::size_t>(index_)].kind) {
    case Kind::Text:
        return QStringLiteral("#text");
    case Kind::CData:
        return QStringLiteral("#cdata-section");
    case Kind::Comment:
        return QStringLiteral("#comment");
    default:
        return tree_->nameOf(index_).qualified;
    }
}

int XmlNode::childCount() const {
    if (!tree_)
        return 0;
    int n = 0;
    for (int c = tree_->nodes[static_cast<std::size_t>(index_)].firstChild; c >= 0;
         c = tree_->nodes[static_cast<std::size_t>(c)].nextSibling)
        ++n;
    return n;
}

XmlNode XmlNode::child(int i) const {
    if (tree_ && i >= 0) {
        int k = 0;
        for (int c = tree_->nodes[static_cast<std::size_t>(index_)].firstChild; c >= 0;
             c = tree_->nodes[static_cast<std::size_t>(c)].nextSibling) {
            if (k == i)
                return XmlNode(tree_, c);
            ++k;
        }
    }
    failReply(QStringLiteral("The element \"%1\" has no child number %2").arg(name()).arg(i));
}

QList<XmlNode> XmlNode::children() const {
    QList<XmlNode> out;
    if (!tree_)
        return out;
    for (int c = tree_->nodes[static_cast<std::size_t>(index_)].firstChild; c >= 0;
         c = tree_->nodes[static_cast<std::size_t>(c)].nextSibling)
        out.append(XmlNode(tree_, c));
    return out;
}

XmlNode XmlNode::childNamed(const QString& n) const {
    if (!tree_ || tree_->nodes[static_cast<std::size_t>(index_)].kind != Kind::Element)
        return XmlNode();
    const QString& ns = tree_->nameOf(index_).namespaceUri;
    for (int c = tree_->nodes[static_cast<std::size_t>(index_)].firstChild; c >= 0;
         c = tree_->nodes[static_cast<std::size_t>(c)].nextSibling) {
        if (tree_->nodes[static_cast<std::size_t>(c)].kind != Kind::Element)
            continue;
        const XmlTree::Name& name = tree_->nameOf(c);
        if (!ns.isEmpty() && name.namespaceUri.compare(ns, Qt::CaseInsensitive) != 0)
            continue;
        if (name.qualified == n || name.local == n)
            return XmlNode(tree_, c);
    }
    return XmlNode();
}

std::optional<QString> XmlNode::attribute(const QString& a) const {
    if (!tree_)
        return std::nullopt;
    const XmlTree::Node& node = tree_->nodes[static_cast<std::size_t>(index_)];
    for (int i = node.firstAttribute; i < node.firstAttribute + node.attributeCount; ++i) {
        const XmlTree::Attribute& attribute = tree_->attributes[static_cast<std::size_t>(i)];
        if (tree_->names[static_cast<std::size_t>(attribute.name)].qualified == a)
            return tree_->string(attribute.value);
    }
    return std::nullopt;
}

QString XmlNode::attributeText(const QString& a) const {
    const std::optional<QString> value = attribute(a);
    if (!value)
        failReply(QStringLiteral("The element \"%1\" has no attribute \"%2\"").arg(name(), a));
    return *value;
}

QString XmlNode::text() const {
    if (!tree_)
        return QString();
    const XmlTree::Node& node = tree_->nodes[static_cast<std::size_t>(index_)];
    if (node.kind != Kind::Element)
        return tree_->string(node.value);
    // The text and CDATA descendants, in document order.
    QString text(QLatin1String(""));
    for (int d = index_ + 1; d < node.end; ++d) {
        const XmlTree::Node& descendant = tree_->nodes[static_cast<std::size_t>(d)];
        if (descendant.kind == Kind::Text || descendant.kind == Kind::CData)
            text += tree_->view(descendant.value);
    }
    return text;
}

namespace {

// Fills `tree` from the reader; std::runtime_error when the document is not well-formed. With
// `onlyUtf8` (a first try on the raw bytes), false instead of an error, and false when the
// document declares an encoding other than UTF-8: the decoded text then decides.
bool buildTree(XmlTree& tree, QXmlStreamReader& reader, qsizetype size, bool onlyUtf8) {
    // Texts and values are never longer than the document, short of entity references; growing
    // the pool as it fills would copy it over and over.
    tree.pool.reserve(size);
    tree.nodes.reserve(static_cast<std::size_t>(size / 32));
    TreeBuilder builder(tree);
    builder.build(reader, onlyUtf8);
    if (builder.foreignEncoding() || (onlyUtf8 && reader.hasError()))
        return false;
    if (reader.hasError())
        failReply(QStringLiteral("The reply is not well-formed XML: %1 (line %2, column %3)")
                      .arg(reader.errorString())
                      .arg(reader.lineNumber())
                      .arg(reader.columnNumber()));
    tree.pool.squeeze();
    return true;
}

} // namespace

void XmlDoc::load(const QString& text) {
    tree_.reset(); // a failed load leaves nothing stale behind
    auto tree = std::make_shared<XmlTree>();
    QXmlStreamReader reader(text);
    buildTree(*tree, reader, text.size(), false);
    tree_ = std::move(tree);
}

void XmlDoc::loadUtf8(const QByteArray& bytes) {
    // Given bytes, the reader picks its decoding from a byte-order mark, from NUL bytes (UTF-16
    // or UTF-32 without a mark) or from the declaration, and refuses an encoding it does not
    // know. It gets the bytes only when all of that can only mean UTF-8 and they are valid
    // UTF-8, which then reads exactly like the decoded text. Anything else, and any document it
    // refuses, is decoded first (invalid sequences becoming U+FFFD) and read as text.
    if (bytes.isValidUtf8() && !bytes.startsWith("\xEF\xBB\xBF") && !bytes.contains('\0')) {
        tree_.reset();
        auto tree = std::make_shared<XmlTree>();
        QXmlStreamReader reader(bytes);
        if (buildTree(*tree, reader, bytes.size(), true)) {
            tree_ = std::move(tree);
            return;
        }
    }
    load(QString::fromUtf8(bytes));
}

XmlNode XmlDoc::documentElement() const {
    if (!tree_ || tree_->nodes.empty())
        fail(QStringLiteral("No XML document is loaded"));
    return XmlNode(tree_, 0);
}

} // namespace kvorbel
