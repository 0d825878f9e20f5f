/*
 * Maps Russian letters to Latin groups through two tables indexed by distance from the first
 * letter of each case, with ё and Ё, which lie outside both ranges, handled apart.
 */
#include "upload/transliterate.h"

#include <array>
#include <string_view>

namespace kvorbel {

namespace {

// U+0430..U+044F, then U+0451 (ё); the capitals U+0410..U+042F, then U+0401 (Ё).
constexpr std::array<std::u16string_view, 32> lowerFromA = {
    u"a", u"b", u"v", u"g", u"d", u"e",  u"zh", u"z",  u"i",  u"y",    u"k", u"l", u"m", u"n", u"o",  u"p",
    u"r", u"s", u"t", u"u", u"f", u"kh", u"ts", u"ch", u"sh", u"shch", u"'", u"y", u"'", u"e", u"yu", u"ya"};
// Only a group's first letter is capital, so Щ gives "Shch" even in an all-capitals word.
constexpr std::array<std::u16string_view, 32> upperFromA = {
    u"A", u"B", u"V", u"G", u"D", u"E",  u"Zh", u"Z",  u"I",  u"Y",    u"K", u"L", u"M", u"N", u"O",  u"P",
    u"R", u"S", u"T", u"U", u"F", u"Kh", u"Ts", u"Ch", u"Sh", u"Shch", u"'", u"Y", u"'", u"E", u"Yu", u"Ya"};

std::u16string_view replacementOf(char16_t c) {
    // The bounds keep the index within 0..31: ж is U+0436, so index 6 gives "zh".
    if (c >= u'\u0430' && c <= u'\u044F')
        return lowerFromA[c - u'\u0430'];
    if (c >= u'\u0410' && c <= u'\u042F')
        return upperFromA[c - u'\u0410'];
    if (c == u'\u0451')
        return u"yo";
    if (c == u'\u0401')
        return u"Yo";
    // Empty tells the caller to keep the character, so no table entry may be empty.
    return {};
}

} // namespace

QString transliterate(const QString& name) {
    QString result;
    // Only a starting capacity: the result can outgrow it, as щ becomes four units.
    result.reserve(name.size());
    for (const QChar c : name) {
        const std::u16string_view replacement = replacementOf(c.unicode());
        if (replacement.empty())
            result += c;
        else
            result += QStringView(replacement);
    }
    return result;
}

} // namespace kvorbel
