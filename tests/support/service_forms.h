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

// Signs the login in through the sign-in form, as a browser does; the session cookie ("" on failure).
// password is as it goes into the form, percent-encoded.
inline std::string signInThroughForm(httplib::Client& client, const std::string& login,
                                     const std::string& password) {
    const auto page = client.Get("/signin");
    if (!page)
        return {};
    const auto res = client.Post("/signin", {{"Cookie", setCookie(*page, "veror_form")}},
                                 "login=" + login + "&password=" + password +
                                     "&next=%2Fmy&form_token=" + formToken(page->body),
                                 "application/x-www-form-urlencoded");
    return res && res->status == 303 ? setCookie(*res, "veror_session") : std::string();
}
