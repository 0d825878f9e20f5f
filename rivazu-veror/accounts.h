#pragma once

// Accounts and sign-in: passwords hashed with Argon2id, tokens and sign-in sessions kept only as SHA-256,
// and the pages a person uses in a browser: sign-in, sign-up, the implicit-grant question and the
// personal page with the albums and the tokens to revoke.
//
// Every form that changes something is accepted only from this site's own pages: its Origin (or, without
// one, its Referer) must be the service's address, and it must carry a form token. Before sign-in the token
// is a random value kept both in a SameSite=Strict cookie and in the form, which another site can neither
// read nor set; once signed in it is derived from the session. Password checks go through the sign-in
// limits (sign_in_limits.h).

#include "sign_in_limits.h"
#include "store.h"

#include <cstdint>
#include <memory>
#include <mutex>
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
    std::string query;      // as received
    std::string form;       // an application/x-www-form-urlencoded body; "" for GET
    std::string cookie;     // the Cookie header
    std::string base;       // "http://host:port", the start of absolute links
    std::string remoteAddr; // the client's address, for the limits on failed sign-ins
    std::string origin;     // the Origin header, "" when absent
    std::string referer;    // the Referer header, "" when absent
};
// What the pages need of this request, without its form (the caller reads the body, if any).
PageRequest pageRequestOf(const Request& r, const std::string& base);

// Pages in the look of the sign-in pages, for the other rooms' forms.
PageReply formPage(int status, const std::string& title, const std::string& body);
PageReply seeOther(const std::string& location); // 303 to a page of this site
std::string hiddenField(const std::string& name, const std::string& value);

// How passwords are hashed and checked; Argon2id by default (argon2idHasher), another in tests that count
// the hashes a request costs.
class PasswordHasher {
public:
    virtual ~PasswordHasher() = default;
    // Throws std::runtime_error when the hash cannot be computed (no memory).
    virtual std::string hash(const std::string& password) = 0;
    virtual bool verify(const std::string& storedHash, const std::string& password) = 0;
};

// Argon2id at libsodium's interactive limits: 64 MiB and two passes per hash.
std::shared_ptr<PasswordHasher> argon2idHasher();

struct AccountSettings {
    std::string clientId;               // the accepted OAuth client id; empty = accept any
    std::string clientName = "Kvorbel"; // the registered program's name, shown where it asks for access
    // People reach the service over https (through a proxy): the cookies are marked Secure, so a browser
    // never sends them over plain http.
    bool secureCookies = false;
    bool signUpOpen = true;
    SignInLimits::Settings limits;
    std::shared_ptr<PasswordHasher> hasher; // empty = argon2idHasher()
};

class Accounts {
public:
    static constexpr std::size_t kMinPassword = 8;
    static constexpr std::size_t kMaxPassword = 1024;

    Accounts(Store& store, AccountSettings settings);

    // Throws std::invalid_argument for a bad login or password, or a login that already has a password.
    // An account made earlier without a password (through createAccount) gets this one.
    void addAccount(const std::string& login, const std::string& password);
    // Gives an existing account a new password; throws std::invalid_argument for a bad password or an
    // unknown login.
    void setPassword(const std::string& login, const std::string& password);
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

    // A signed-in person, with the form token their forms carry.
    struct Owner {
        std::string login;
        std::string formToken;
    };
    std::optional<Owner> signedIn(const PageRequest& r);
    // The sender of a form that changes something of theirs; nullopt when the form came from another site's
    // page, from no session (refused is then the sign-in form, leading back to next) or without the
    // session's form token, and refused is the page to answer with.
    std::optional<Owner> formSender(const PageRequest& r, const std::string& next, PageReply& refused);

    // The Set-Cookie value that ends the browser's session cookie.
    std::string endedSessionCookie() const { return sessionCookie(std::string(), 0); }

    // Checks a signed-in person's password again before a form that needs it (a new password, deleting the
    // account), under the same limits as the sign-in. nullopt when it matches; else the reason in Russian,
    // and retryAfter the seconds to wait (0 when waiting does not help).
    std::optional<std::string> recheckPassword(const std::string& login, const std::string& password,
                                               const std::string& remoteAddr, std::int64_t& retryAfter);

    // A form body with the value of every "password" field replaced by "*", for logs.
    static std::string withoutPasswords(const std::string& form);

    SignInLimits& limits() { return limits_; }

private:
    struct Session {
        std::string login;
        std::string formToken; // every form a signed-in page posts carries it
    };
    std::optional<Session> session(const PageRequest& r);
    PageReply startSession(const std::string& login, const std::string& next);
    PageReply signInForm(const PageRequest& r, int status, const std::string& next, const std::string& error,
                         const std::string& login = std::string());
    PageReply signUpForm(const PageRequest& r, int status, const std::string& next, const std::string& error,
                         const std::string& login = std::string());
    bool clientAccepted(const std::string& clientId) const;
    std::string programName(const std::string& clientId) const;
    std::string sessionCookie(const std::string& value, std::int64_t maxAge) const;
    std::string formCookieName() const;
    // The form token of the sign-in and sign-up forms: the one the browser already has, or a new one.
    std::string preSessionToken(const PageRequest& r) const;
    bool preSessionTokenMatches(const PageRequest& r) const;
    // A 403 page when the form was sent from another site's page; nullopt when it came from this one.
    std::optional<PageReply> refuseForeignForm(const PageRequest& r) const;
    const std::string& dummyHash();

    Store& store_;
    AccountSettings settings_;
    SignInLimits limits_;
    std::once_flag dummyMade_;
    std::string dummyHash_;
};

} // namespace photoservice
