#include "service/account.h"

#include "core/build_settings.h"
#include "core/program_state.h"
#include "service/http_client.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"

#include <QXmlStreamReader>

#include <cstring>
#include <optional>
#include <vector>

namespace kvorbel {

namespace {
// The feed's own elements come before its album entries.
constexpr int kFirstAlbumChild = 6;
} // namespace

void readServiceDocument(HttpClient& accountClient, const QString& apiHost, ProgramState& state,
                         XmlDoc& doc) {
    state.albumsUrl = readAlbumsUrl(accountClient, apiHost, state.accessToken, doc);
}

QString readAlbumsUrl(HttpClient& accountClient, const QString& apiHost, const QString& accessToken,
                      XmlDoc& doc) {
    accountClient.clearExtraHeaders();
    accountClient.addExtraHeader(authorizationLine(accessToken));
    const HttpResponse reply = accountClient.get(serviceBaseUrl(apiHost) + QStringLiteral("/api/me/"));
    doc.load(decodeText(reply));
    return doc.documentElement().child(0).child(1).attributeText(QStringLiteral("href"));
}

namespace {

HttpResponse getAlbumFeed(HttpClient& feedClient, const QString& albumsUrl) {
    feedClient.setAcceptCharset("utf-8");
    feedClient.setContentType("application/x-www-form-urlencoded");
    return feedClient.get(albumsUrl);
}

// A feed as the service writes it, read straight from its UTF-8 bytes: much faster than the
// stream reader, whose decoding and tokens were most of a signed-in start's wait for the album
// list. It accepts only a plain subset of XML that it checks as strictly as a
// conforming reader would: ASCII names, declared prefixes, no duplicate attributes, the five
// named entities only in attribute values and outside titles, no CR, no control characters, no
// comments, instructions, sections or document type. Anything else gives nullopt, and the
// stream reader decides.
class PlainFeedScan {
public:
    explicit PlainFeedScan(QByteArrayView feed) : s_(feed) {}

    std::optional<QStringList> titles() {
        if (!declaration())
            return std::nullopt;
        skipSpace();
        if (!at('<') || !element(0))
            return std::nullopt;
        skipSpace();
        if (i_ != s_.size())
            return std::nullopt;
        return std::move(titles_);
    }

private:
    struct Scope {
        QByteArrayView prefix; // declared by xmlns:prefix, or empty for xmlns
        QByteArrayView uri;
    };
    struct Attribute {
        QByteArrayView prefix;
        QByteArrayView local;
    };

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
    static bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool isNameChar(char c) {
        return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool startsWith(const char* text) const { return s_.sliced(i_).startsWith(QByteArrayView(text)); }
    void skipSpace() {
        while (i_ < s_.size() && isSpace(s_[i_]))
            ++i_;
    }
    // A character that may stand in text or an attribute value; false for a control
    // character, CR (which a reader would turn into LF) and the two non-characters U+FFFE and
    // U+FFFF. The bytes are valid UTF-8, checked before.
    bool plainChar(qsizetype at) const {
        const auto c = static_cast<unsigned char>(s_[at]);
        if (c < 0x20)
            return c == '\t' || c == '\n';
        if (c == 0xEF && at + 2 < s_.size() && static_cast<unsigned char>(s_[at + 1]) == 0xBF)
            return (static_cast<unsigned char>(s_[at + 2]) & 0xFE) != 0xBE;
        return true;
    }
    // One of the five named entities at the present '&'.
    bool namedEntity() {
        for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
            if (startsWith(entity)) {
                i_ += qsizetype(std::strlen(entity));
                return true;
            }
        }
        return false;
    }
    // An NCName, or prefix:local with both parts NCNames.
    bool name(QByteArrayView& prefix, QByteArrayView& local) {
        const qsizetype start = i_;
        qsizetype colon = -1;
        if (i_ >= s_.size() || !isNameStart(s_[i_]))
            return false;
        while (i_ < s_.size() && (isNameChar(s_[i_]) || s_[i_] == ':')) {
            if (s_[i_] == ':') {
                if (colon >= 0 || i_ + 1 >= s_.size() || !isNameStart(s_[i_ + 1]))
                    return false;
                colon = i_;
            }
            ++i_;
        }
        if (colon < 0) {
            prefix = {};
            local = s_.sliced(start, i_ - start);
        } else {
            prefix = s_.sliced(start, colon - start);
            local = s_.sliced(colon + 1, i_ - colon - 1);
        }
        return true;
    }
    // A quoted attribute value; `raw` is what stands between the quotes.
    bool value(QByteArrayView& raw) {
        if (!at('"') && !at('\''))
            return false;
        const char quote = s_[i_++];
        const qsizetype start = i_;
        while (i_ < s_.size() && s_[i_] != quote) {
            if (s_[i_] == '<' || !plainChar(i_))
                return false;
            if (s_[i_] == '&') {
                if (!namedEntity())
                    return false;
                continue;
            }
            ++i_;
        }
        if (i_ >= s_.size())
            return false;
        raw = s_.sliced(start, i_ - start);
        ++i_;
        return true;
    }
    // name = "value", with blanks around the equals sign.
    bool attribute(QByteArrayView& prefix, QByteArrayView& local, QByteArrayView& raw) {
        if (!name(prefix, local))
            return false;
        skipSpace();
        if (!at('='))
            return false;
        ++i_;
        skipSpace();
        return value(raw);
    }
    // The namespace a prefix stands for in the present scope; false when it is undeclared.
    bool resolve(QByteArrayView prefix, QByteArrayView& uri) const {
        for (qsizetype k = scopes_.size() - 1; k >= 0; --k) {
            if (scopes_[k].prefix == prefix) {
                uri = scopes_[k].uri;
                return true;
            }
        }
        uri = {};
        return prefix.isEmpty();
    }
    bool declaration() {
        if (!startsWith("<?xml"))
            return true;
        i_ += 5;
        bool version = false;
        while (true) {
            const bool spaced = i_ < s_.size() && isSpace(s_[i_]);
            skipSpace();
            if (startsWith("?>")) {
                i_ += 2;
                return version;
            }
            QByteArrayView prefix, local, raw;
            if (!spaced || !attribute(prefix, local, raw) || !prefix.isEmpty())
                return false;
            if (local == "version" && !version && raw == "1.0")
                version = true;
            else if (!(local == "encoding" && version && raw.compare("utf-8", Qt::CaseInsensitive) == 0))
                return false;
        }
    }
    // The element at the present '<', with everything in it, at the given depth.
    bool element(int depth) {
        ++i_;
        QByteArrayView prefix, local;
        const qsizetype nameStart = i_;
        if (!name(prefix, local))
            return false;
        const QByteArrayView qualified = s_.sliced(nameStart, i_ - nameStart);
        const qsizetype scopesBefore = scopes_.size();
        attributes_.clear();
        bool empty = false;
        while (true) {
            const bool spaced = i_ < s_.size() && isSpace(s_[i_]);
            skipSpace();
            if (at('>')) {
                ++i_;
                break;
            }
            if (startsWith("/>")) {
                i_ += 2;
                empty = true;
                break;
            }
            QByteArrayView attributePrefix, attributeLocal, raw;
            if (!spaced || !attribute(attributePrefix, attributeLocal, raw))
                return false;
            for (const Attribute& a : attributes_) {
                if (a.local == attributeLocal)
                    return false; // a duplicate, or one that might be after namespaces
            }
            attributes_.push_back({attributePrefix, attributeLocal});
            // A namespace is taken as written: one with a reference or a blank that a reader
            // would replace is left to the stream reader.
            const bool declares =
                attributePrefix.isEmpty() ? attributeLocal == "xmlns" : attributePrefix == "xmlns";
            if (declares && (raw.contains('&') || raw.contains('\t') || raw.contains('\n')))
                return false;
            if (declares && attributePrefix.isEmpty()) {
                scopes_.push_back({{}, raw});
            } else if (declares) {
                if (raw.isEmpty() || attributeLocal == "xml" || attributeLocal == "xmlns")
                    return false;
                scopes_.push_back({attributeLocal, raw});
            }
        }
        // Prefixes are resolved once every declaration of the element is known.
        QByteArrayView uri;
        if (prefix == "xml" || prefix == "xmlns" || !resolve(prefix, uri))
            return false;
        for (const Attribute& a : attributes_) {
            QByteArrayView ignored;
            if (!a.prefix.isEmpty() && a.prefix != "xmlns" &&
                (a.prefix == "xml" || !resolve(a.prefix, ignored)))
                return false;
        }

        bool title = false;
        if (depth == 1) {
            inAlbum_ = rootChildren_++ >= kFirstAlbumChild;
            hasTitle_ = false;
            albumNamespace_ = uri;
            if (inAlbum_)
                titles_.append(QString());
        } else if (depth == 2 && inAlbum_ && !hasTitle_ && (qualified == "title" || local == "title") &&
                   (albumNamespace_.isEmpty() ||
                    QString::fromUtf8(uri).compare(QString::fromUtf8(albumNamespace_), Qt::CaseInsensitive) ==
                        0)) {
            hasTitle_ = true;
            title = true;
            titles_.last() = QLatin1String("");
        }
        if (!empty && !content(depth, qualified, title))
            return false;
        scopes_.resize(scopesBefore);
        return true;
    }
    // What stands between an element's tags, and its end tag.
    bool content(int depth, QByteArrayView qualified, bool title) {
        while (true) {
            const qsizetype start = i_;
            bool blank = true;
            while (i_ < s_.size() && s_[i_] != '<') {
                const char c = s_[i_];
                if (!plainChar(i_) || (c == '>' && i_ >= 2 && s_[i_ - 1] == ']' && s_[i_ - 2] == ']'))
                    return false;
                if (c == '&') {
                    if (title || !namedEntity())
                        return false; // a title with a reference is left to the stream reader
                    blank = false;
                    continue;
                }
                if (!isSpace(c))
                    blank = false;
                ++i_;
            }
            if (i_ >= s_.size())
                return false;
            if (title && i_ > start) {
                const QString text = QString::fromUtf8(s_.sliced(start, i_ - start));
                if (!text.trimmed().isEmpty())
                    titles_.last() += text;
            }
            // Text among the document element's children would be a child of its own (a blank
            // that is not ASCII is for the stream reader to judge); other text outside titles
            // matters to nobody.
            if (depth == 0 && !blank)
                return false;
            if (startsWith("</")) {
                i_ += 2;
                QByteArrayView prefix, local;
                const qsizetype nameStart = i_;
                if (!name(prefix, local) || s_.sliced(nameStart, i_ - nameStart) != qualified)
                    return false;
                skipSpace();
                if (!at('>'))
                    return false;
                ++i_;
                return true;
            }
            if (title || s_.size() - i_ < 2 || !isNameStart(s_[i_ + 1]))
                return false; // markup in a title, or a comment, instruction or section
            if (!element(depth + 1))
                return false;
        }
    }

    QByteArrayView s_;
    qsizetype i_ = 0;
    QStringList titles_;
    std::vector<Scope> scopes_;
    std::vector<Attribute> attributes_;
    int rootChildren_ = 0;
    bool inAlbum_ = false;
    bool hasTitle_ = false;
    QByteArrayView albumNamespace_;
};

// One pass of the reader over a feed, collecting what albumTitles would find in its tree. The
// tree drops white-space-only text and counts every other node as a child, so the pass accepts
// only what it can count the same way: elements and white space between them, and plain text
// inside a title. Anything else, and any error, gives nullopt and the tree decides. The bytes
// are valid UTF-8 without a byte-order mark or NUL, as albumTitles checks.
std::optional<QStringList> scanAlbumTitles(const QByteArray& feed) {
    const QString title = QStringLiteral("title");
    QXmlStreamReader reader(feed);
    QStringList titles;
    int depth = 0;          // elements open
    int rootChildren = 0;   // children of the document element so far
    bool inAlbum = false;   // inside child kFirstAlbumChild or later of the document element
    bool hasTitle = false;  // the album's title has been met
    bool inTitle = false;   // directly inside that title
    QString albumNamespace; // an album's title is looked for in the album's namespace
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            if (!reader.documentEncoding().isEmpty() &&
                reader.documentEncoding().compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0)
                return std::nullopt;
            break;
        case QXmlStreamReader::StartElement:
            if (inTitle)
                return std::nullopt;
            if (depth == 1) {
                inAlbum = rootChildren++ >= kFirstAlbumChild;
                hasTitle = false;
                albumNamespace = reader.namespaceUri().toString();
                if (inAlbum)
                    titles.append(QString());
            } else if (depth == 2 && inAlbum && !hasTitle &&
                       (albumNamespace.isEmpty() ||
                        reader.namespaceUri().compare(albumNamespace, Qt::CaseInsensitive) == 0) &&
                       (reader.qualifiedName() == title || reader.name() == title)) {
                hasTitle = true;
                inTitle = true;
                titles.last() = QLatin1String("");
            }
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            inTitle = false;
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                return std::nullopt;
            if (reader.text().trimmed().isEmpty())
                break; // the tree drops it too
            if (depth == 1)
                return std::nullopt; // text among the document element's children is a child
            if (inTitle)
                titles.last() += reader.text();
            break;
        case QXmlStreamReader::EndDocument:
            break;
        default:
            return std::nullopt; // comments, instructions, a document type, entity references
        }
    }
    if (reader.hasError())
        return std::nullopt;
    return titles;
}

} // namespace

void readAlbumFeed(HttpClient& feedClient, const ProgramState& state, XmlDoc& doc) {
    doc.loadUtf8(getAlbumFeed(feedClient, state.albumsUrl).body);
}

QStringList readAlbumTitles(HttpClient& feedClient, const QString& albumsUrl) {
    return albumTitles(getAlbumFeed(feedClient, albumsUrl).body);
}

QStringList albumTitles(const QByteArray& feed) {
    // The one-pass readers take only what XmlDoc::loadUtf8 reads without decoding first;
    // anything else is decoded there.
    if (feed.isValidUtf8() && !feed.startsWith("\xEF\xBB\xBF") && !feed.contains('\0')) {
        if (std::optional<QStringList> titles = PlainFeedScan(feed).titles())
            return *std::move(titles);
        if (std::optional<QStringList> titles = scanAlbumTitles(feed))
            return *std::move(titles);
    }
    XmlDoc doc;
    doc.loadUtf8(feed);
    return albumTitles(doc);
}

QStringList albumTitles(const XmlDoc& feed) {
    const XmlNode root = feed.documentElement();
    QStringList titles;
    const QList<XmlNode> children = root.children();
    for (qsizetype i = kFirstAlbumChild; i < children.size(); ++i)
        titles.append(children[i].childNamed(QStringLiteral("title")).text());
    return titles;
}

QString loginFromAlbumsUrl(const QString& albumsUrl, const QString& apiHost) {
    QString login = albumsUrl;
    // A service behind https gives its addresses with that scheme, a loopback one with http.
    for (const QString& scheme : {QStringLiteral("http://"), QStringLiteral("https://")})
        login.remove(scheme + apiHost + QStringLiteral("/api/users/"), Qt::CaseInsensitive);
    login.remove(QStringLiteral("/albums/"), Qt::CaseInsensitive);
    return login;
}

} // namespace kvorbel
