#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace photoservice {

// A strict reader, on Expat, for the small XML documents clients post: it accepts well-formed,
// namespace-well-formed XML 1.0 in UTF-8 and nothing else (no document type declarations, so no entity
// is ever declared or expanded).
struct XmlElement {
    std::string name;  // qualified, as written
    std::string nsUri; // the namespace the element is in; "" for none
    // Qualified names and values; namespace declarations (xmlns, xmlns:p) are not among them.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<XmlElement>> children;
    std::string text; // the character data directly inside this element
    XmlElement* parent = nullptr;

    std::string localName() const;
    const std::string& namespaceUri() const { return nsUri; }
    const XmlElement* firstChild(const std::string& localName, const std::string& namespaceUri) const;
};

// Returns nullptr when the text is not a well-formed, namespace-well-formed UTF-8 document;
// error then says why.
std::unique_ptr<XmlElement> parseXml(std::string_view text, std::string* error = nullptr);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// Escapes text for element content and attribute values. Invalid UTF-8 and characters XML cannot carry
// become U+FFFD; CR is written as a character reference so it survives parsing.
std::string xmlEscape(std::string_view text);

} // namespace photoservice
