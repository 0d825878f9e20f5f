#pragma once

// Small text helpers of the HTTP side: letter case, percent-encoding, query strings and form bodies,
// cookies.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace photoservice {

std::string lower(std::string s); // ASCII letters only
bool iequals(const std::string& a, const std::string& b);
bool startsWithNoCase(const std::string& s, const std::string& prefix);
// "a/b/" split at '/' gives "a", "b", "".
std::vector<std::string> split(const std::string& s, char separator);

std::string percentDecode(const std::string& s, bool plusIsSpace);
// Writes every byte that keep(byte) refuses as %XX.
template <typename Keep> std::string percentEncode(const std::string& s, Keep keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
std::string urlEncode(const std::string& s);
// "a=1&b=2" (a query or an application/x-www-form-urlencoded body); the first of a repeated key wins.
std::map<std::string, std::string> parseQuery(const std::string& query);
// The value of one cookie in a Cookie header, "" when absent.
std::string cookieValue(const std::string& header, const std::string& name);
// The time in UTC, formatted by strftime.
std::string utcTime(std::int64_t seconds, const char* format);
// n characters of [a-z0-9] from the system's secure random source.
std::string randomToken(std::size_t n = 32);

} // namespace photoservice
