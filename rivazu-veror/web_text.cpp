/*
 * Takes apart and builds the small strings that HTTP requests carry, and makes times and random
 * tokens. The functions keep no state of their own. parseQuery cuts a query into pairs first and
 * decodes each part afterwards with percentDecode, which relies on hexValue to tell real escapes
 * from stray percent signs. The case-insensitive comparisons all go through lower.
 */
#include "web_text.h"

#include <sodium.h>

#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace photoservice {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percentDecode uses
// as its validity test.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string lower(std::string s) {
    // The cast to unsigned char is required: tolower is undefined for the negative values a plain
    // char may hold.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool iequals(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Gives one part more than there are separators, so an empty string yields a single empty part and
// callers can count on at least one.
std::vector<std::string> split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::string percentDecode(const std::string& s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the sign; otherwise the percent sign is copied as
        // it is. "%41" gives 4 * 16 + 1 = 65, the letter A. Output is not decoded again, so
        // "%2541" becomes "%41".
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string urlEncode(const std::string& s) {
    return percentEncode(
        s, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '~'; });
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> params;
    std::size_t start = 0;
    // When start equals the size, one last empty pair is read and skipped; start then passes the
    // size and the loop ends.
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        // The pair is cut at its first equals sign before decoding, so an encoded %3D or %26 stays
        // part of the key or value. A key without an equals sign gets an empty value.
        const auto eq = pair.find('=');
        const auto key = percentDecode(pair.substr(0, eq), true);
        const auto value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        params.emplace(key, value);
    }
    return params;
}

std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t start = 0;
    while (start < header.size()) {
        const auto end = std::min(header.find(';', start), header.size());
        std::string pair = header.substr(start, end - start);
        start = end + 1;
        // Drops the blanks after a semicolon. A pair of blanks alone is erased whole, since the
        // search then returns npos.
        pair.erase(0, pair.find_first_not_of(' '));
        const auto eq = pair.find('=');
        // The whole name must match, with case. Later equals signs belong to the value, so "a=b=c"
        // gives "b=c" for a.
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
            return pair.substr(eq + 1);
    }
    return {};
}

std::string utcTime(std::int64_t seconds, const char* format) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    // strftime returns 0 when the result and its terminator do not fit in 64 bytes, which makes
    // the returned string empty.
    return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

std::string randomToken(std::size_t n) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Repeated calls are fine: sodium_init returns 1 when the library is already running, and a
    // negative value means failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    std::string token;
    for (std::size_t i = 0; i < n; ++i)
        token += alphabet[randombytes_uniform(36)];
    return token;
}

} // namespace photoservice
