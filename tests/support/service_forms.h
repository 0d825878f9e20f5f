#pragma once

// What a browser takes from the photo service's pages to post their forms: the form token in the page
// and the cookies its reply set.

#include <httplib.h>

#include <string>

// The value of the page's first "form_token" field; "" when it has none.
inline std::string formToken(const std::string& html) {
    const std::string marker = "name=\"form_token\" value=\"";
    const auto at = html.find(marker);
    if (at == std::string::npos)
        return {};
    const auto start = at + marker.size();
    return html.substr(start, html.find('"', start) - start);
}

// "name=value" of the cookie the reply sets under that name, also with a prefix such as "__Host-"
// before it; "" when it sets none.
inline std::string setCookie(const httplib::Response& res, const std::string& name) {
    for (auto [it, end] = res.headers.equal_range("Set-Cookie"); it != end; ++it) {
        const auto eq = it->second.find('=');
        if (eq != std::string::npos && eq >= name.size() &&
            it->second.compare(eq - name.size(), name.size(), name) == 0)
            return it->second.substr(0, it->second.find(';'));
    }
    return {};
}
