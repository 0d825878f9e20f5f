#pragma once

// Accounts and sign-in: passwords hashed with Argon2id, tokens and sign-in sessions kept only as SHA-256,
// and the pages a person uses in a browser: sign-in, sign-up, the implicit-grant question and the
// personal page with the albums and the tokens to revoke.

#include "store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace photoservice {

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits. Tokens are kept only in this form.
std::string sha256Hex(std::string_view data);

// An HTML page or a redirect, for the HTTP layer to send as it is.
struct PageReply {
    int status = 200;
    std::string html;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What the pages need of a request.
struct PageRequest {
    std::string query;  // as received
    std::string form;   // an application/x-www-form-urlencoded body; "" for GET
    std::string cookie; // the Cookie header
    std::string base;   // "http://host:port", the start of absolute links
};

class Accounts {
public:
    static constexpr std::size_t kMinPassword = 8;
    static constexpr std::size_t kMaxPassword = 1024;

    // clientId: the accepted OAuth client id; empty = accept any. secureCookies: people reach the
    // service over https (through a proxy), so the session cookie is marked Secure and a browser
    // never sends it over plain http.
    Accounts(Store& store, std::string clientId, bool secureCookies = false);

    // Throws std::invalid_argument for a bad login or password, or a login that already has a password.
    // An account made earlier without a password (through createAccount) gets this one.
    void addAccount(const std::string& login, const std::string& password);
    // A fresh 32-character token for the login; creates the account (without a password) when needed.
    std::string issueToken(const std::string& login, const std::string& clientId = std::string());
    std::optional<std::string> tokenOwner(const std::string& token);

    PageReply authorize(const PageRequest& r);  // GET /authorize
    PageReply allow(const PageRequest& r);      // POST /authorize/allow
    PageReply signInPage(const PageRequest& r); // GET /signin
    PageReply signIn(const PageRequest& r);     // POST /signin
    PageReply signUpPage(const PageRequest& r); // GET /signup
    PageReply signUp(const PageRequest& r);     // POST /signup
    PageReply signOut(const PageRequest& r);    // POST /signout
    PageReply my(const PageRequest& r);         // GET /my
    PageReply revoke(const PageRequest& r);     // POST /my/tokens/revoke

    // A form body with the value of every "password" field replaced by "*", for logs.
    static std::string withoutPasswords(const std::string& form);

private:
    struct Session {
        std::string login;
        std::string formToken; // every form a signed-in page posts carries it
    };
    std::optional<Session> session(const PageRequest& r);
    bool passwordMatches(const std::string& login, const std::string& password);
    PageReply startSession(const std::string& login, const std::string& next);
    PageReply signInForm(int status, const std::string& next, const std::string& error);
    PageReply signUpForm(int status, const std::string& next, const std::string& error);
    bool clientAccepted(const std::string& clientId) const;
    std::string sessionCookie(const std::string& value, std::int64_t maxAge) const;

    Store& store_;
    std::string clientId_;
    bool secureCookies_;
};

} // namespace photoservice
