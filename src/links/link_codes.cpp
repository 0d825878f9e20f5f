#include "links/link_codes.h"

#include "links/accepted_photos.h"

namespace kvorbel {

namespace {

const QLatin1StringView kCrLf("\r\n");

// The rendition each size stands for, as the entry names it.
QLatin1StringView renditionName(LinkSize size) {
    switch (size) {
    case LinkSize::Small:
        return QLatin1StringView("XXS");
    case LinkSize::Medium:
        return QLatin1StringView("M");
    case LinkSize::Large:
        return QLatin1StringView("XL");
    case LinkSize::Original:
        break;
    }
    return QLatin1StringView("orig");
}

// A spoiler title BBCode cannot break out of. Forum engines end the quoted option at the next
// quotation mark and read brackets as tags, and BBCode decodes no entities, so these characters
// are replaced by look-alikes that read the same to a person.
QString bbcodeTitle(const QString& title) {
    QString escaped = oneLine(title);
    escaped.replace(QLatin1Char('"'), QChar(0x201D)); // ”
    escaped.replace(QLatin1Char('['), QLatin1Char('('));
    escaped.replace(QLatin1Char(']'), QLatin1Char(')'));
    return escaped;
}

// Text for an HTML attribute value or element: the five characters that mean markup.
QString htmlEscaped(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : oneLine(text)) {
        switch (c.unicode()) {
        case '&':
            escaped += QLatin1StringView("&amp;");
            break;
        case '<':
            escaped += QLatin1StringView("&lt;");
            break;
        case '>':
            escaped += QLatin1StringView("&gt;");
            break;
        case '"':
            escaped += QLatin1StringView("&quot;");
            break;
        case '\'':
            escaped += QLatin1StringView("&#39;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

QString backslashEscaped(const QString& text, QLatin1StringView special) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (special.contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// Image description text in Markdown: brackets would end the link text, a backtick or a '<'
// would open a code span or raw HTML that can reach into the next photo's line, and emphasis
// marks and entities would change the name.
QString markdownText(const QString& text) {
    return backslashEscaped(oneLine(text), QLatin1StringView("\\[]`*_<>&"));
}

// A Markdown link destination. One with a space or a parenthesis would end early, so it is
// written in angle brackets, where only '<', '>' and the backslash need escaping.
QString markdownTarget(const QString& url) {
    const QString line = oneLine(url);
    const bool plain = !line.contains(QLatin1Char(' ')) && !line.contains(QLatin1Char('(')) &&
                       !line.contains(QLatin1Char(')')) && !line.contains(QLatin1Char('<')) &&
                       !line.contains(QLatin1Char('>'));
    if (plain)
        return backslashEscaped(line, QLatin1StringView("\\"));
    return QLatin1Char('<') + backslashEscaped(line, QLatin1StringView("\\<>")) + QLatin1Char('>');
}

QString codeOf(CodeKind kind, const CodedPhoto& photo) {
    switch (kind) {
    case CodeKind::Direct:
        return photo.image + kCrLf;
    case CodeKind::BBCode:
        return QLatin1StringView("[url=") + photo.page + QLatin1StringView("][img]") + photo.image +
               QLatin1StringView("[/img][/url]") + kCrLf + kCrLf;
    case CodeKind::Html:
        return QLatin1StringView("<a href=\"") + htmlEscaped(photo.page) +
               QLatin1StringView("\"><img src=\"") + htmlEscaped(photo.image) +
               QLatin1StringView("\" alt=\"") + htmlEscaped(photo.fileName) + QLatin1StringView("\"></a>") +
               kCrLf;
    case CodeKind::Markdown:
        break;
    }
    return QLatin1StringView("[![") + markdownText(photo.fileName) + QLatin1StringView("](") +
           markdownTarget(photo.image) + QLatin1StringView(")](") + markdownTarget(photo.page) +
           QLatin1Char(')') + kCrLf;
}

} // namespace

QString imageLinkOf(const PhotoLinks& links, LinkSize size) {
    // The last rendition of the size counts, as when the links are read into the link tables.
    const QLatin1StringView name = renditionName(size);
    for (auto r = links.renditions.crbegin(); r != links.renditions.crend(); ++r) {
        if (r->size == name)
            return r->href.isEmpty() ? QString() : r->href + QStringLiteral(".jpg");
    }
    return {};
}

QString makeCodes(CodeKind kind, const QList<CodedPhoto>& photos, const QString& spoilerTitle) {
    QString body;
    for (const CodedPhoto& photo : photos) {
        if (!photo.image.isEmpty())
            body += codeOf(kind, photo);
    }
    // No photo, no spoiler: an empty spoiler would only be noise on the clipboard.
    if (body.isEmpty() || spoilerTitle.isEmpty())
        return body;
    switch (kind) {
    case CodeKind::BBCode:
        return QLatin1StringView("[spoiler=\"") + bbcodeTitle(spoilerTitle) + QLatin1StringView("\"]") +
               kCrLf + body + QLatin1StringView("[/spoiler]") + kCrLf;
    case CodeKind::Html:
        return QLatin1StringView("<details><summary>") + htmlEscaped(spoilerTitle) +
               QLatin1StringView("</summary>") + kCrLf + body + QLatin1StringView("</details>") + kCrLf;
    case CodeKind::Direct:
    case CodeKind::Markdown:
        break;
    }
    return body;
}

} // namespace kvorbel
