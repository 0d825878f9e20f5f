// The photo service's XML reader for the entries clients post, and its escaping for the texts it
// writes into replies: anything escaped must read back as a well-formed document with the same
// text.
//
// Input: a document, which is also used as a text to escape.

#include "xml_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace photoservice;

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string error;
    const auto root = parseXml(text, &error);
    if (root) {
        check(isValidUtf8(text), "a document that is not UTF-8 was accepted");
        check(!root->name.empty(), "a root element without a name");
        (void)root->namespaceUri();
        (void)root->firstChild("title", "http://www.w3.org/2005/Atom");
    } else {
        check(!error.empty(), "a refused document without a reason");
    }

    // Escaped text is always well-formed, in element content and in an attribute value.
    const std::string escaped = xmlEscape(text);
    check(isValidUtf8(escaped), "escaping produced text that is not UTF-8");
    const auto doc = parseXml("<a t=\"" + escaped + "\">" + escaped + "</a>", &error);
    check(doc != nullptr, "escaped text does not read back");
    // Nothing was replaced by U+FFFD: the text is UTF-8 of characters that XML can carry.
    if (isValidUtf8(text) && escaped.find("\xEF\xBF\xBD") == std::string::npos) {
        check(doc->text == text, "escaped element text reads back changed");
        std::string normalized(text);
        for (char& c : normalized)
            if (c == '\t' || c == '\n')
                c = ' ';
        check(doc->attributes.size() == 1 && doc->attributes[0].second == normalized,
              "escaped attribute value reads back changed");
    }
    return 0;
}
