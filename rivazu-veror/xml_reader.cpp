#include "xml_reader.h"

#include <cstdint>
#include <optional>

namespace photoservice {

namespace {

constexpr std::size_t kMaxDepth = 256;

// Decodes one UTF-8 sequence at pos; returns the code point and advances pos, or nullopt when invalid.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t length = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + length > s.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    pos += length;
    return cp;
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::unique_ptr<XmlElement> run(std::string* error) {
        auto root = document();
        if (!root && error)
            *error = error_;
        return root;
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;
    std::string error_;

    bool fail(std::string message) {
        if (error_.empty())
            error_ = std::move(message) + " at byte " + std::to_string(p_);
        return false;
    }
    bool at(std::string_view what) const { return s_.substr(p_, what.size()) == what; }
    void skipSpace() {
        while (p_ < s_.size() && isSpace(s_[p_]))
            ++p_;
    }

    std::unique_ptr<XmlElement> document() {
        if (!isValidUtf8(s_)) {
            fail("not UTF-8");
            return nullptr;
        }
        for (std::size_t i = 0; i < s_.size();) {
            const auto c = decodeUtf8(s_, i);
            if (!c || !isXmlChar(*c)) {
                fail("character not allowed in XML");
                return nullptr;
            }
        }
        if (at("\xEF\xBB\xBF"))
            p_ += 3;
        if (at("<?xml") && p_ + 5 < s_.size() && (isSpace(s_[p_ + 5]) || s_[p_ + 5] == '?')) {
            if (!processingInstruction())
                return nullptr;
        }
        if (!misc())
            return nullptr;
        if (p_ >= s_.size() || s_[p_] != '<') {
            fail("no root element");
            return nullptr;
        }
        auto root = element();
        if (!root)
            return nullptr;
        if (!misc())
            return nullptr;
        if (p_ != s_.size()) {
            fail("content after the root element");
            return nullptr;
        }
        if (!checkNamespaces(*root))
            return nullptr;
        return root;
    }

    // Whitespace, comments and processing instructions outside the root element.
    bool misc() {
        for (;;) {
            skipSpace();
            if (at("<!--")) {
                if (!comment())
                    return false;
            } else if (at("<?")) {
                if (!processingInstruction())
                    return false;
            } else if (at("<!")) {
                return fail("document type declarations are not accepted");
            } else {
                return true;
            }
        }
    }

    bool comment() {
        const auto end = s_.find("--", p_ + 4);
        if (end == std::string_view::npos || end + 2 >= s_.size() || s_[end + 2] != '>')
            return fail("bad comment");
        p_ = end + 3;
        return true;
    }

    bool processingInstruction() {
        p_ += 2;
        std::string target;
        if (!name(target))
            return false;
        const auto end = s_.find("?>", p_);
        if (end == std::string_view::npos)
            return fail("unterminated processing instruction");
        if (end != p_ && !isSpace(s_[p_]))
            return fail("bad processing instruction");
        p_ = end + 2;
        return true;
    }

    bool name(std::string& out) {
        if (p_ >= s_.size() || !isNameStart(s_[p_]))
            return fail("name expected");
        const auto start = p_;
        while (p_ < s_.size() && isNameChar(s_[p_]))
            ++p_;
        out.assign(s_.substr(start, p_ - start));
        return true;
    }

    // Decodes a reference starting at '&'.
    bool reference(std::string& out) {
        const auto end = s_.find(';', p_);
        if (end == std::string_view::npos || end - p_ > 12)
            return fail("bad reference");
        const auto ref = s_.substr(p_ + 1, end - p_ - 1);
        p_ = end + 1;
        if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "amp")
            out += '&';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const auto digits = ref.substr(hex ? 2 : 1);
            if (digits.empty())
                return fail("bad character reference");
            std::uint32_t value = 0;
            for (const char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9')
                    d = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    d = c - 'A' + 10;
                if (d < 0)
                    return fail("bad character reference");
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                if (value > 0x10FFFF)
                    return fail("bad character reference");
            }
            if (!isXmlChar(value))
                return fail("character reference to a character XML cannot carry");
            appendUtf8(out, value);
        } else {
            return fail("unknown entity");
        }
        return true;
    }

    bool attributeValue(std::string& out) {
        if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\''))
            return fail("quoted value expected");
        const char quote = s_[p_++];
        while (p_ < s_.size() && s_[p_] != quote) {
            const char c = s_[p_];
            if (c == '<')
                return fail("'<' in attribute value");
            if (c == '&') {
                if (!reference(out))
                    return false;
                continue;
            }
            out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
            ++p_;
        }
        if (p_ >= s_.size())
            return fail("unterminated attribute value");
        ++p_;
        return true;
    }

    // Parses a start tag at '<'; returns the element and whether it was empty ("/>").
    std::unique_ptr<XmlElement> startTag(bool& empty) {
        ++p_;
        auto e = std::make_unique<XmlElement>();
        if (!name(e->name))
            return nullptr;
        for (;;) {
            const auto before = p_;
            skipSpace();
            if (at("/>")) {
                p_ += 2;
                empty = true;
                return e;
            }
            if (at(">")) {
                ++p_;
                empty = false;
                return e;
            }
            if (p_ == before) {
                fail("space expected between attributes");
                return nullptr;
            }
            std::string attrName;
            if (!name(attrName))
                return nullptr;
            skipSpace();
            if (!at("=")) {
                fail("'=' expected");
                return nullptr;
            }
            ++p_;
            skipSpace();
            std::string value;
            if (!attributeValue(value))
                return nullptr;
            for (const auto& [n, v] : e->attributes) {
                if (n == attrName) {
                    fail("duplicate attribute");
                    return nullptr;
                }
            }
            e->attributes.emplace_back(std::move(attrName), std::move(value));
        }
    }

    std::unique_ptr<XmlElement> element() {
        bool empty = false;
        auto root = startTag(empty);
        if (!root || empty)
            return root;
        std::vector<XmlElement*> open{root.get()};
        while (!open.empty()) {
            if (p_ >= s_.size()) {
                fail("unterminated element");
                return nullptr;
            }
            XmlElement* current = open.back();
            const char c = s_[p_];
            if (c == '<') {
                if (at("</")) {
                    p_ += 2;
                    std::string closing;
                    if (!name(closing))
                        return nullptr;
                    skipSpace();
                    if (!at(">") || closing != current->name) {
                        fail("mismatched end tag");
                        return nullptr;
                    }
                    ++p_;
                    open.pop_back();
                } else if (at("<!--")) {
                    if (!comment())
                        return nullptr;
                } else if (at("<![CDATA[")) {
                    const auto end = s_.find("]]>", p_ + 9);
                    if (end == std::string_view::npos) {
                        fail("unterminated CDATA section");
                        return nullptr;
                    }
                    current->text.append(s_.substr(p_ + 9, end - p_ - 9));
                    p_ = end + 3;
                } else if (at("<?")) {
                    if (!processingInstruction())
                        return nullptr;
                } else if (at("<!")) {
                    fail("markup declaration inside an element");
                    return nullptr;
                } else {
                    if (open.size() >= kMaxDepth) {
                        fail("elements nested too deeply");
                        return nullptr;
                    }
                    auto child = startTag(empty);
                    if (!child)
                        return nullptr;
                    child->parent = current;
                    XmlElement* raw = child.get();
                    current->children.push_back(std::move(child));
                    if (!empty)
                        open.push_back(raw);
                }
            } else if (c == '&') {
                if (!reference(current->text))
                    return nullptr;
            } else {
                if (at("]]>")) {
                    fail("']]>' in text");
                    return nullptr;
                }
                current->text += c;
                ++p_;
            }
        }
        return root;
    }

    std::optional<std::string> resolve(const XmlElement& e, const std::string& prefix) const {
        if (prefix == "xml")
            return std::string("http://www.w3.org/XML/1998/namespace");
        const std::string key = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
        for (const XmlElement* n = &e; n; n = n->parent) {
            for (const auto& [name, value] : n->attributes) {
                if (name == key)
                    return value;
            }
        }
        if (prefix.empty())
            return std::string();
        return std::nullopt;
    }

    static std::string prefixOf(const std::string& qname) {
        const auto colon = qname.find(':');
        return colon == std::string::npos ? std::string() : qname.substr(0, colon);
    }

    bool checkNamespaces(const XmlElement& root) {
        std::vector<const XmlElement*> pending{&root};
        while (!pending.empty()) {
            const XmlElement* e = pending.back();
            pending.pop_back();
            if (!resolve(*e, prefixOf(e->name)))
                return fail("unbound namespace prefix in <" + e->name + ">");
            for (const auto& [name, value] : e->attributes) {
                const auto prefix = prefixOf(name);
                if (!prefix.empty() && prefix != "xmlns" && !resolve(*e, prefix))
                    return fail("unbound namespace prefix in attribute " + name);
            }
            for (const auto& child : e->children)
                pending.push_back(child.get());
        }
        return true;
    }
};

} // namespace

std::string XmlElement::localName() const {
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string XmlElement::namespaceUri() const {
    const auto colon = name.find(':');
    const std::string key = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (const XmlElement* n = this; n; n = n->parent) {
        for (const auto& [attr, value] : n->attributes) {
            if (attr == key)
                return value;
        }
    }
    return {};
}

const XmlElement* XmlElement::firstChild(const std::string& local, const std::string& uri) const {
    for (const auto& child : children) {
        if (child->localName() == local && child->namespaceUri() == uri)
            return child.get();
    }
    return nullptr;
}

std::unique_ptr<XmlElement> parseXml(std::string_view text, std::string* error) {
    return Parser(text).run(error);
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!decodeUtf8(text, i))
            return false;
    }
    return true;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decodeUtf8(text, i);
        if (!c) {
            ++i;
            out += "\xEF\xBF\xBD";
            continue;
        }
        switch (*c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            if (isXmlChar(*c))
                appendUtf8(out, *c);
            else
                out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

} // namespace photoservice
