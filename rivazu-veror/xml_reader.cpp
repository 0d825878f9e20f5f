/*
 * Parses XML text into a tree of XmlElement and escapes text for XML output. parseXml runs one
 * TreeBuilder per document: Expat calls its static handlers, which open, fill and close elements
 * through the shared current_ pointer, and run hands the finished root to the caller. A handler
 * that refuses a document records its reason through stop, and run prefers that reason to Expat's
 * own. isValidUtf8 and xmlEscape share the decoder decodeUtf8, separate from the parser.
 */
#include "xml_reader.h"

#include <expat.h>

#include <climits>
#include <cstdint>
#include <optional>

namespace photoservice {

namespace {

// Deeper documents are refused: no entry a client posts nests this far, and the tree is freed recursively.
constexpr std::size_t kMaxDepth = 256;
// Splits the names Expat reports into namespace URI, local name and prefix; a character XML cannot carry.
constexpr char kSeparator = '\x01';

// Decodes one UTF-8 sequence at pos; returns the code point and advances pos, or nullopt when invalid.
std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t& pos) {
    // The index is not checked here, so pos must be below the size on entry; both callers loop
    // under that condition.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t length = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte's high bits give the length and its low bits begin the code point. For C3
        // A9, 0x03 shifted by six and joined with 0x29 gives 0xE9.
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
    // Checked before any continuation byte is read, so a sequence cut off at the end is refused
    // instead of read past.
    if (pos + length > s.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, which
    // is below 0x80, and is refused as overlong.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    // pos moves only on success, so after a failure the caller decides how far to skip.
    pos += length;
    return cp;
}

// Narrower than valid UTF-8: U+0001 and U+FFFE decode without error but are refused here.
bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The reverse of decodeUtf8, for code points already checked. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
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

// Builds the element tree from Expat's callbacks. Document type declarations stop the parse where they
// start, so no entity is ever declared, let alone expanded; a reference to any entity but the five
// predefined ones is then an error of Expat's own.
class TreeBuilder {
public:
    // The encoding given here overrides the document's own declaration: only UTF-8 is read.
    TreeBuilder() : parser_(XML_ParserCreateNS("UTF-8", kSeparator)) {
        // Creation can fail for lack of memory. The object is still built, and run reports the
        // failure.
        if (!parser_)
            return;
        XML_SetUserData(parser_, this);
        // Makes Expat add the prefix as a third part, without which qualified could not restore
        // names as written.
        XML_SetReturnNSTriplet(parser_, XML_TRUE);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(parser_, &TreeBuilder::onStart, &TreeBuilder::onEnd);
        XML_SetCharacterDataHandler(parser_, &TreeBuilder::onText);
        XML_SetStartDoctypeDeclHandler(parser_, &TreeBuilder::onDoctype);
    }
    ~TreeBuilder() {
        if (parser_)
            XML_ParserFree(parser_);
    }
    // Expat holds this object's address as its user data and the destructor frees the parser, so a
    // copy would leave callbacks on the wrong object and free the parser twice.
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    // Good for one call per object: the text is passed as the final piece, and the root is moved
    // out at the end. The error pointer may be null and is left untouched on success.
    std::unique_ptr<XmlElement> run(std::string_view text, std::string* error) {
        const auto refuse = [&](const std::string& why) -> std::unique_ptr<XmlElement> {
            if (error)
                *error = why;
            return nullptr;
        };
        if (!parser_)
            return refuse("out of memory");
        // XML_Parse takes its length as an int, so a larger size would not survive the cast below.
        if (text.size() > static_cast<std::size_t>(INT_MAX))
            return refuse("the document is too large");
        if (XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
            // After a handler stops the parser, Expat reports just an aborted parse, so the
            // recorded reason is the useful one.
            if (!refusal_.empty())
                return refuse(refusal_);
            // Expat counts lines from one but columns from zero, hence the added 1.
            return refuse(std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
                          std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                          std::to_string(XML_GetCurrentColumnNumber(parser_) + 1));
        }
        if (!root_)
            return refuse("no root element");
        return std::move(root_);
    }

private:
    // "uri\x01local\x01prefix", "uri\x01local" or "local" as Expat reports them.
    struct Name {
        std::string uri, local, prefix;
    };
    // An element p:a with p bound to urn:x splits into uri "urn:x", local "a" and prefix "p".
    // Under a default namespace there is no prefix part, and without a namespace the whole string
    // is the local name.
    static Name split(const XML_Char* reported) {
        const std::string s(reported);
        const auto first = s.find(kSeparator);
        if (first == std::string::npos)
            return {{}, s, {}};
        const auto second = s.find(kSeparator, first + 1);
        if (second == std::string::npos)
            return {s.substr(0, first), s.substr(first + 1), {}};
        return {s.substr(0, first), s.substr(first + 1, second - first - 1), s.substr(second + 1)};
    }
    static std::string qualified(const Name& n) {
        return n.prefix.empty() ? n.local : n.prefix + ":" + n.local;
    }

    // Keeps the first reason if called again. XML_FALSE makes the stop final, so XML_Parse returns
    // an error and run discards the partial tree.
    void stop(const std::string& why) {
        if (refusal_.empty())
            refusal_ = why;
        XML_StopParser(parser_, XML_FALSE);
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& self = *static_cast<TreeBuilder*>(data);
        // The count rises before the test, so depth 256 passes and 257 is refused before an
        // element is allocated.
        if (++self.depth_ > kMaxDepth)
            return self.stop("the document nests deeper than " + std::to_string(kMaxDepth) + " elements");
        auto element = std::make_unique<XmlElement>();
        const Name n = split(name);
        element->name = qualified(n);
        element->nsUri = n.uri;
        // Expat passes names and values alternately, ended by a null pointer.
        for (const XML_Char** a = attributes; a[0] && a[1]; a += 2)
            element->attributes.emplace_back(qualified(split(a[0])), a[1]);
        // Taken before ownership moves into the tree. Elements stay at their heap address even
        // when a children vector grows, so current_ and the parent pointers remain valid.
        XmlElement* raw = element.get();
        if (self.current_) {
            element->parent = self.current_;
            self.current_->children.push_back(std::move(element));
        } else {
            self.root_ = std::move(element);
        }
        self.current_ = raw;
    }

    static void XMLCALL onEnd(void* data, const XML_Char*) {
        auto& self = *static_cast<TreeBuilder*>(data);
        --self.depth_;
        if (self.current_)
            self.current_ = self.current_->parent;
    }

    // Expat may deliver one run of text in several calls, without a terminator, so pieces are
    // appended by length. Text around children is joined: x<b>y</b>z leaves "xz" in the outer
    // element.
    static void XMLCALL onText(void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<TreeBuilder*>(data);
        if (self.current_)
            self.current_->text.append(text, static_cast<std::size_t>(length));
    }

    static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<TreeBuilder*>(data)->stop("document type declarations are not accepted");
    }

    XML_Parser parser_;
    std::unique_ptr<XmlElement> root_;
    // The innermost open element, owned by the tree under root_; null before the root opens and
    // after it closes.
    XmlElement* current_ = nullptr;
    std::size_t depth_ = 0;
    std::string refusal_;
};

} // namespace

std::string XmlElement::localName() const {
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Searches direct children in document order and compares the namespace URI, so the prefix a
// client chose does not matter. The result belongs to the tree and must not outlive it.
const XmlElement* XmlElement::firstChild(const std::string& local, const std::string& uri) const {
    for (const auto& child : children) {
        if (child->localName() == local && child->nsUri == uri)
            return child.get();
    }
    return nullptr;
}

std::unique_ptr<XmlElement> parseXml(std::string_view text, std::string* error) {
    return TreeBuilder().run(text, error);
}

bool isValidUtf8(std::string_view text) {
    // The loop has no step of its own because decodeUtf8 advances i. Empty text counts as valid.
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
            // Skips a single byte and tries again, so a cut-off E2 82 yields two replacement
            // characters and any valid text after it is kept.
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
