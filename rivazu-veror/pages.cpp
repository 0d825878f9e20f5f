/*
 * Builds complete HTML pages as strings from plain structs, reading no state and keeping none, so
 * the result depends on the arguments alone. A page function assembles the body piece by piece,
 * escaping each value as it is inserted, and hands it to document(), which adds the head, the
 * style and the header. The code builders return text to be copied, not markup for the page, so
 * their result goes through codeArea(), which escapes it once more.
 */
#include "pages.h"

#include "xml_reader.h"

#include <cstdio>

namespace photoservice {

namespace {

// Goes into the style element unescaped, and the raw string ends at the first closing parenthesis
// followed by a double quote, so the rules must not contain that pair.
constexpr const char* kStyle =
    R"(body{margin:0 auto;max-width:72rem;padding:1rem;font-family:sans-serif;color:#222}
header a{color:inherit;text-decoration:none;font-weight:bold}
h1{font-size:1.4rem;overflow-wrap:anywhere}
.photo{text-align:center;margin:1rem 0}
.photo img{max-width:100%;max-height:85vh;width:auto;height:auto}
.links label{display:block;margin:.6rem 0 .2rem}
.links input,.links textarea{width:100%;box-sizing:border-box;font-family:monospace}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(160px,1fr));gap:.6rem;padding:0;list-style:none}
.grid a{display:flex;align-items:center;justify-content:center;height:160px;background:#f2f2f2}
.grid img{max-width:150px;max-height:150px}
)";

// Escapes the title but inserts the body as it stands, so a caller passes the title raw and the
// body already escaped; an escaped title would show its entities to the reader.
std::string document(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           xmlEscape(title) + "</title>\n<style>\n" + kStyle + "</style></head>\n<body>\n" +
           "<header><a href=\"/\">Rivazu.Veror</a></header>\n" + body + "\n</body></html>\n";
}

// Only the value is escaped: id and label must be fixed text from this code. The id ties the label
// to its input, so it has to be unique on the page.
std::string field(const std::string& id, const std::string& label, const std::string& value) {
    return "<label for=\"" + id + "\">" + label + "</label><input type=\"text\" id=\"" + id +
           "\" readonly value=\"" + xmlEscape(value) + "\">\n";
}

// The browser undoes one level of escaping when it shows the textarea. HTML code that already
// holds &amp; for an ampersand in a title is therefore shown, and copied, with &amp; intact.
std::string codeArea(const std::string& id, const std::string& label, const std::string& value) {
    return "<label for=\"" + id + "\">" + label + "</label><textarea id=\"" + id + "\" rows=\"2\" readonly>" +
           xmlEscape(value) + "</textarea>\n";
}

} // namespace

// The addresses go in unchanged and the result is plain text; whoever puts it into a page must
// escape it.
std::string bbCode(const std::string& pageUrl, const std::string& imageUrl) {
    return "[url=" + pageUrl + "][img]" + imageUrl + "[/img][/url]";
}

std::string htmlCode(const std::string& pageUrl, const std::string& imageUrl, const std::string& title) {
    return "<a href=\"" + xmlEscape(pageUrl) + "\"><img src=\"" + xmlEscape(imageUrl) + "\" alt=\"" +
           xmlEscape(title) + "\"></a>";
}

std::string markdownCode(const std::string& pageUrl, const std::string& imageUrl, const std::string& title) {
    std::string alt;
    for (const char c : title) {
        // A title such as a[1] becomes a\[1\], so its bracket cannot close the alternative text
        // early.
        if (c == '\\' || c == '[' || c == ']')
            alt += '\\';
        // A blank line would end the Markdown paragraph and break the link; a CR LF pair becomes
        // two spaces.
        alt += c == '\n' || c == '\r' ? ' ' : c;
    }
    const auto address = [](const std::string& url) {
        std::string out;
        for (const char c : url) {
            // The percent sign is left alone, so an address that is already encoded is not encoded
            // twice: %20 stays %20, while ( becomes %28.
            if (c == ' ' || c == '(' || c == ')' || c == '<' || c == '>') {
                // Room for the percent sign, two hex digits and the terminating null.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
        return out;
    };
    return "[![" + alt + "](" + address(imageUrl) + ")](" + address(pageUrl) + ")";
}

std::string photoPageHtml(const PhotoPage& p) {
    std::string body = "<h1>" + xmlEscape(p.title) + "</h1>\n";
    // Without an address the album's title is left out too, even when albumTitle is set.
    if (!p.albumUrl.empty())
        body += "<p>Альбом: <a id=\"album\" href=\"" + xmlEscape(p.albumUrl) + "\">" +
                xmlEscape(p.albumTitle) + "</a></p>\n";
    body += "<div class=\"photo\"><img src=\"" + xmlEscape(p.imageUrl) + "\" alt=\"" + xmlEscape(p.title) +
            "\"></div>\n";
    body += "<section class=\"links\">\n<h2>Ссылки</h2>\n";
    body += field("page", "Ссылка на изображение:", p.pageUrl);
    body += field("small", "Маленький:", p.small);
    body += field("medium", "Средний:", p.medium);
    body += field("large", "Большой:", p.large);
    body += field("original", "Оригинал:", p.original);
    body += "<h2>Для форума (BBCode)</h2>\n";
    // In each code block the link leads to the photo's page whatever the size; only the embedded
    // image differs.
    body += codeArea("bbcode-small", "Маленький:", bbCode(p.pageUrl, p.small));
    body += codeArea("bbcode-medium", "Средний:", bbCode(p.pageUrl, p.medium));
    body += codeArea("bbcode-large", "Большой:", bbCode(p.pageUrl, p.large));
    body += codeArea("bbcode-original", "Оригинал:", bbCode(p.pageUrl, p.original));
    body += "<h2>Для сайта (HTML)</h2>\n";
    body += codeArea("html-small", "Маленький:", htmlCode(p.pageUrl, p.small, p.title));
    body += codeArea("html-medium", "Средний:", htmlCode(p.pageUrl, p.medium, p.title));
    body += codeArea("html-large", "Большой:", htmlCode(p.pageUrl, p.large, p.title));
    body += codeArea("html-original", "Оригинал:", htmlCode(p.pageUrl, p.original, p.title));
    body += "<h2>Markdown</h2>\n";
    body += codeArea("markdown-small", "Маленький:", markdownCode(p.pageUrl, p.small, p.title));
    body += codeArea("markdown-medium", "Средний:", markdownCode(p.pageUrl, p.medium, p.title));
    body += codeArea("markdown-large", "Большой:", markdownCode(p.pageUrl, p.large, p.title));
    body += codeArea("markdown-original", "Оригинал:", markdownCode(p.pageUrl, p.original, p.title));
    body += "</section>";
    // The fallback fills only the title element; the heading above keeps the title as given.
    return document(p.title.empty() ? std::string("Фото") : p.title, body);
}

std::string albumPageHtml(const AlbumPage& a) {
    std::string body = "<h1>" + xmlEscape(a.title) + "</h1>\n<p>Автор: " + xmlEscape(a.author) + "</p>\n";
    // Returns early so that no empty list is written.
    if (a.photos.empty()) {
        body += "<p>В альбоме пока нет фотографий.</p>";
        return document(a.title, body);
    }
    body += "<ul class=\"grid\">\n";
    for (const auto& photo : a.photos) {
        // The thumbnails load lazily, so a long album does not fetch every image at once.
        body += "<li><a href=\"" + xmlEscape(photo.pageUrl) + "\"><img src=\"" +
                xmlEscape(photo.thumbnailUrl) + "\" alt=\"" + xmlEscape(photo.title) + "\" title=\"" +
                xmlEscape(photo.title) + "\" loading=\"lazy\"></a></li>\n";
    }
    body += "</ul>";
    return document(a.title, body);
}

} // namespace photoservice
