/*
 * Serves the account pages of the photo service: sign-in, sign-up, granting a program access,
 * sign-out and the user's own page, plus the calls that create accounts and tokens. A handler
 * takes a PageRequest and returns a PageReply; a posted form passes the foreign-site check, then a
 * form token check, before it changes anything. Before sign-in that token lives in a cookie of its
 * own, and afterwards it is derived from the session cookie. Session and access tokens reach the
 * store only as SHA-256 digests, so the plain value exists only in the reply that hands it out.
 * Password checks made for a request go through limits_, which counts failures and hands out hash
 * slots, and a slot is held while the hash runs.
 */
#include "accounts.h"

#include "web_text.h"
#include "xml_reader.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace photoservice {

// The digest in hex, two characters per byte. The buffer has one more character for the
// terminating zero that sodium_bin2hex writes, which is also what lets the array be returned as a
// string. Tokens are looked up by this value, so changing its form would orphan the sessions and
// access tokens already stored.
std::string sha256Hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

namespace {

constexpr const char* kSessionCookie = "veror_session";
// 30 days, or 2592000 seconds. startSession uses it both for the expiry in the store and for the
// cookie's Max-Age, so the two end together.
constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;

// Seconds since the epoch from the system clock, not a steady one, because the values are stored
// and must still compare correctly after a restart.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An absent key and an empty value look the same here. Where the difference matters, as with
// "state" in authorize and allow, the caller asks the map with count() instead.
std::string field(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

std::string esc(const std::string& s) {
    return xmlEscape(s);
}

// The frame around a page. The title is escaped here, but the body goes in as finished markup, so
// whoever builds the body has to pass user text through esc first.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           esc(title) +
           "</title>\n<style>\n"
           "body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em;color:#222}\n"
           "header{margin-bottom:1.5em}header a{font-weight:bold;text-decoration:none;color:#246}\n"
           "label{display:block;margin:.6em 0}input[type=text],input[type=password]{width:100%;"
           "padding:.4em;box-sizing:border-box}\n"
           "button{padding:.5em 1.2em;margin-top:.6em}.error{color:#a00}\n"
           "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.3em;"
           "border-bottom:1px solid #ddd}\n"
           "</style></head>\n<body>\n<header><a href=\"/\">Rivazu.Veror</a></header>\n" +
           body + "\n</body></html>\n";
}

PageReply html(int status, const std::string& title, const std::string& body) {
    return PageReply{status, page(title, body), {}};
}

// The location is put into the header exactly as given, so a value that came from a request must
// be narrowed first, as startSession does with safeNext. The small page is for a client that does
// not follow the header.
PageReply redirect(int status, const std::string& location) {
    PageReply reply = html(status, "Перенаправление", "<p>Перенаправление…</p>");
    reply.headers.emplace_back("Location", location);
    return reply;
}

// Where a sign-in may lead back to: only pages of this site that ask for a signed-in user, so a link
// cannot turn the sign-in into a jump to another site.
std::string safeNext(const std::string& next) {
    // The result can end up in a Location header, where a CR or LF would end the line and begin
    // another header; a value with any control character is therefore dropped whole, not trimmed.
    const bool clean =
        std::none_of(next.begin(), next.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    // "/my" must match exactly, while "/authorize?" is a prefix with its question mark:
    // "/authorize?client_id=x" is kept, but "/authorize/allow" and "/my/account" both fall back to
    // "/my".
    if (clean && (next == "/my" || next.rfind("/authorize?", 0) == 0))
        return next;
    return "/my";
}

// Only the value is escaped. The name is written as it stands, so it should be a fixed word from
// the code and not text from a request.
std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + esc(value) + "\">\n";
}

std::string errorLine(const std::string& error) {
    return error.empty() ? std::string() : "<p class=\"error\">" + esc(error) + "</p>\n";
}

// The default hasher, on libsodium's Argon2id. The string it produces carries its own salt and
// cost parameters, so verify needs nothing but that string, and hashing the same password twice
// gives different strings that both verify. sodium_init must have run before, which the Accounts
// constructor sees to.
class Argon2idHasher : public PasswordHasher {
public:
    std::string hash(const std::string& password) override {
        char hash[crypto_pwhash_STRBYTES];
        // Argon2 needs a large block of memory for each call and reports failure when it cannot
        // get it. That becomes an exception, so no account is ever stored with a half-made hash.
        if (crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                  crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
            throw std::runtime_error("not enough memory to hash the password");
        return hash;
    }
    bool verify(const std::string& storedHash, const std::string& password) override {
        return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
    }
};

// Whether two secrets are equal, in a time that does not depend on where they first differ.
bool sameSecret(const std::string& a, const std::string& b) {
    // Empty never equals empty, so a missing form field cannot match a missing token. The sizes
    // are compared first because sodium_memcmp reads a.size() bytes from both strings.
    return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "scheme://host[:port]" of an http(s) address, in lower case and without the scheme's default port;
// "" for anything else (also the "null" a browser sends for a page without an origin).
std::string originOf(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return {};
    const std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https")
        return {};
    const auto hostStart = schemeEnd + 3;
    const auto hostEnd = url.find_first_of("/?#", hostStart);
    // The host and port run up to the first "/", "?" or "#", or to the end of the address when
    // none follows.
    std::string authority =
        lower(url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart));
    // An authority with "@" carries user information before the host; it is refused rather than
    // taken apart, so the text before the "@" cannot pass for the host.
    if (authority.empty() || authority.find('@') != std::string::npos)
        return {};
    const std::string defaultPort = scheme == "http" ? ":80" : ":443";
    // The colon is part of the comparison, so only a whole port matches. Under https "host:443"
    // has 8 characters and loses the last 4, leaving "host", while "host:8443" ends in "8443", not
    // ":443", and stays as it is. An authority that is nothing but the port is left alone too.
    if (authority.size() > defaultPort.size() &&
        authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
        authority.resize(authority.size() - defaultPort.size());
    return scheme + "://" + authority;
}

constexpr std::size_t kFormTokenLength = 43;
constexpr std::int64_t kFormTokenSeconds = 12 * 3600;

// The cookie's value comes from the browser and is written back into a page and a header, so only
// a value of exactly this shape is used again.
bool looksLikeFormToken(const std::string& token) {
    return token.size() == kFormTokenLength && std::all_of(token.begin(), token.end(), [](unsigned char c) {
               return std::islower(c) || std::isdigit(c);
           });
}

const char* passwordRule() {
    return "Пароль: от 8 до 1024 знаков.";
}

// Checked when a password is set and again when one is typed, so a password that could not have
// been accepted is refused without spending a hash on it.
bool passwordAcceptable(const std::string& password) {
    return password.size() >= Accounts::kMinPassword && password.size() <= Accounts::kMaxPassword;
}

} // namespace

std::shared_ptr<PasswordHasher> argon2idHasher() {
    return std::make_shared<Argon2idHasher>();
}

// limits_ is built from settings_.limits and not from the parameter, which has already been moved
// from by then. Members are initialised in the order the class declares them, so settings_ has to
// stay declared before limits_.
Accounts::Accounts(Store& store, AccountSettings settings)
    : store_(store), settings_(std::move(settings)), limits_(settings_.limits) {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    // A hasher given in the settings is kept, so another one can be put in place of Argon2id; from
    // here on settings_.hasher is never null.
    if (!settings_.hasher)
        settings_.hasher = argon2idHasher();
}

void Accounts::addAccount(const std::string& login, const std::string& password) {
    if (!PhotoService::isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    if (!passwordAcceptable(password))
        throw std::invalid_argument("the password must have 8 to 1024 characters");
    const std::string hash = settings_.hasher->hash(password);
    // When the login cannot be added, setFirstPassword is tried, which lets an account that exists
    // without a password receive one. The exception comes only when both calls return false.
    if (!store_.addAccount(login, hash, now()) && !store_.setFirstPassword(login, hash))
        throw std::invalid_argument("the account \"" + login + "\" already exists");
}

void Accounts::setPassword(const std::string& login, const std::string& password) {
    if (!passwordAcceptable(password))
        throw std::invalid_argument("the password must have 8 to 1024 characters");
    // The login may be typed in another letter case; the change is made under the spelling the
    // store holds. An unknown login stops at the first test, before the password is hashed.
    const auto stored = store_.canonicalLogin(login);
    if (!stored || !store_.setPassword(*stored, settings_.hasher->hash(password)))
        throw std::invalid_argument("no account \"" + login + "\"");
}

std::string Accounts::issueToken(const std::string& login, const std::string& clientId) {
    if (!PhotoService::isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    const std::string token = randomToken();
    // Only the digest is stored. The token itself is returned once and cannot be recovered from
    // the store afterwards, so a caller that loses it has to issue a new one.
    store_.addToken(login, sha256Hex(token), clientId, now());
    return token;
}

std::optional<std::string> Accounts::tokenOwner(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    return store_.tokenOwner(sha256Hex(token));
}

// The hash that a sign-in with an unknown login, a disabled one or one without a password is checked
// against, so that its answer takes as long as a real check and does not tell which logins exist. Made
// from a random password on the first sign-in of any login, so that first one costs the same for all.
const std::string& Accounts::dummyHash() {
    // call_once makes concurrent first sign-ins wait for one hash instead of each making its own.
    // If hashing throws, the flag stays unset and the next call tries again.
    std::call_once(dummyMade_, [this] { dummyHash_ = settings_.hasher->hash(randomToken(32)); });
    return dummyHash_;
}

// The session cookie: a value and its lifetime, or "" and 0 to clear it. Only this site's own
// requests carry it (SameSite=Lax), scripts never see it (HttpOnly), and behind https it stays off
// plain http (Secure).
std::string Accounts::sessionCookie(const std::string& value, std::int64_t maxAge) const {
    return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) +
           "; HttpOnly; SameSite=Lax" + (settings_.secureCookies ? "; Secure" : "");
}

// Behind https the "__Host-" prefix makes a browser refuse this cookie from anywhere but this very host
// over https, so a neighbouring subdomain cannot plant a token of its choosing.
std::string Accounts::formCookieName() const {
    return settings_.secureCookies ? "__Host-veror_form" : "veror_form";
}

// A token the browser already holds is used again, so sign-in and sign-up forms open in several
// tabs all match the one cookie. A fresh token for each page would make every earlier tab stale.
std::string Accounts::preSessionToken(const PageRequest& r) const {
    const std::string held = cookieValue(r.cookie, formCookieName());
    return looksLikeFormToken(held) ? held : randomToken(kFormTokenLength);
}

// Compares the cookie with the hidden field of the same posted form. Another site can make a
// browser post a form here, but it cannot read the cookie to fill in the field.
bool Accounts::preSessionTokenMatches(const PageRequest& r) const {
    const std::string held = cookieValue(r.cookie, formCookieName());
    return looksLikeFormToken(held) && sameSecret(field(parseQuery(r.form), "form_token"), held);
}

// Returns nothing when the form may go on, and the 403 page to send when it may not. Origin is
// used when present and Referer only otherwise. A claimed origin of "null" gives an empty
// originOf, which never equals a known own origin; and when the own origin cannot be worked out,
// any claimed one is refused.
std::optional<PageReply> Accounts::refuseForeignForm(const PageRequest& r) const {
    const std::string own = originOf(r.base);
    // Browsers send Origin with every form they post; an old one may send only Referer. A request with
    // neither is no browser's, and the form token alone stands for it.
    const std::string& claimed = !r.origin.empty() ? r.origin : r.referer;
    if (claimed.empty() || (!own.empty() && originOf(claimed) == own))
        return std::nullopt;
    return html(403, "Запрос отклонён",
                "<h1>Запрос отклонён</h1>\n<p>Форма отправлена со страницы другого сайта. Rivazu.Veror "
                "принимает формы только со своих страниц.</p>\n<p>Откройте <a href=\"/signin\">страницу "
                "входа</a> или <a href=\"/my\">свою страницу</a> и повторите.</p>");
}

// With no client id in the settings any non-empty id is accepted; otherwise only the configured
// one is.
bool Accounts::clientAccepted(const std::string& clientId) const {
    return !clientId.empty() && (settings_.clientId.empty() || clientId == settings_.clientId);
}

// The name the program registered with, for a token or a request of access; a client id itself means
// nothing to a person.
std::string Accounts::programName(const std::string& clientId) const {
    // Tokens issued with an empty client id are shown as given out by the administrator. This has
    // to come first, because clientAccepted refuses an empty id and the token would otherwise be
    // listed as an unknown program's.
    if (clientId.empty())
        return "выдан администратором";
    return clientAccepted(clientId) ? settings_.clientName : std::string("неизвестная программа");
}

std::optional<Accounts::Session> Accounts::session(const PageRequest& r) {
    const std::string token = cookieValue(r.cookie, kSessionCookie);
    // startSession makes tokens of exactly 43 characters, so any other length is turned away
    // without a hash or a query to the store. The two numbers must change together.
    if (token.size() != 43)
        return std::nullopt;
    const auto login = store_.sessionOwner(sha256Hex(token), now());
    if (!login)
        return std::nullopt;
    // The form token is computed from the session token, so it needs no storage and lasts as long
    // as the session. The "form:" prefix makes it differ from the digest kept in the store, and a
    // page that shows it does not reveal the cookie it came from.
    return Session{*login, sha256Hex("form:" + token)};
}

// Each sign-in gets a new token; a session cookie the browser already had is replaced, not taken
// over. The store receives the digest and the browser the token itself.
PageReply Accounts::startSession(const std::string& login, const std::string& next) {
    const std::string token = randomToken(43);
    store_.addSession(sha256Hex(token), login, now() + kSessionSeconds);
    PageReply reply = redirect(303, safeNext(next));
    reply.headers.emplace_back("Set-Cookie", sessionCookie(token, kSessionSeconds));
    return reply;
}

namespace {

std::string loginField(const std::string& login, const char* autocomplete) {
    return "<label>Логин: <input type=\"text\" id=\"login\" name=\"login\" autocomplete=\"" +
           std::string(autocomplete) + "\"" + (login.empty() ? std::string(" autofocus") : std::string()) +
           " value=\"" + esc(login) + "\"></label>\n";
}

// The page of a form posted with a token that is not the page's own: an old page, or one of another site.
PageReply staleForm() {
    return html(403, "Запрос отклонён",
                "<h1>Запрос отклонён</h1>\n<p>Страница устарела или форма отправлена не с неё. Откройте "
                "<a href=\"/my\">свою страницу</a> и повторите.</p>");
}

PageReply withRetryAfter(PageReply reply, std::int64_t seconds) {
    reply.headers.emplace_back("Retry-After", std::to_string(seconds));
    return reply;
}

} // namespace

// Shows the sign-in form, also as the answer to a failed attempt, with the status and error given.
// The typed login is filled in again and the focus moves to the password; the password is never
// sent back. The same token goes into the hidden field and the cookie, because
// preSessionTokenMatches compares those two when the form returns.
PageReply Accounts::signInForm(const PageRequest& r, int status, const std::string& next,
                               const std::string& error, const std::string& login) {
    const std::string target = safeNext(next);
    const std::string token = preSessionToken(r);
    std::string body = "<h1>Вход</h1>\n" + errorLine(error) +
                       "<form id=\"signin\" method=\"post\" action=\"/signin\">\n" + hidden("next", target) +
                       hidden("form_token", token) + loginField(login, "username") +
                       "<label>Пароль: <input type=\"password\" id=\"password\" name=\"password\" "
                       "autocomplete=\"current-password\"" +
                       (login.empty() ? "" : " autofocus") +
                       "></label>\n"
                       "<button type=\"submit\" id=\"enter\">Войти</button>\n</form>\n";
    // The target is encoded twice for two layers: urlEncode makes it one query value, so the "?"
    // and "&" inside an "/authorize?..." address do not split the link, and esc makes it fit for
    // an HTML attribute.
    if (settings_.signUpOpen)
        body += "<p>Нет учётной записи? <a id=\"signup\" href=\"/signup?next=" + esc(urlEncode(target)) +
                "\">Зарегистрироваться</a></p>";
    PageReply reply = html(status, "Авторизация", body);
    // The cookie lives 12 hours, or 43200 seconds. A form left open for longer comes back without
    // it, and signIn answers with a fresh form. Its attributes must satisfy the "__Host-" name
    // used behind https: Secure, Path=/ and no Domain.
    reply.headers.emplace_back("Set-Cookie", formCookieName() + "=" + token +
                                                 "; Path=/; Max-Age=" + std::to_string(kFormTokenSeconds) +
                                                 "; HttpOnly; SameSite=Strict" +
                                                 (settings_.secureCookies ? "; Secure" : ""));
    return reply;
}

PageReply Accounts::signUpForm(const PageRequest& r, int status, const std::string& next,
                               const std::string& error, const std::string& login) {
    const std::string target = safeNext(next);
    // A closed sign-up shows only a notice with a link to the sign-in; the error and the login are
    // not used, and no form cookie is set.
    if (!settings_.signUpOpen)
        return html(status, "Регистрация закрыта",
                    "<h1>Регистрация закрыта</h1>\n<p>На этом сервере новые учётные записи заводит только "
                    "администратор.</p>\n<p><a href=\"/signin?next=" +
                        esc(urlEncode(target)) + "\">Вход</a></p>");
    const std::string token = preSessionToken(r);
    PageReply reply =
        html(status, "Регистрация",
             "<h1>Регистрация</h1>\n" + errorLine(error) +
                 "<form id=\"signup\" method=\"post\" action=\"/signup\">\n" + hidden("next", target) +
                 hidden("form_token", token) + loginField(login, "username") +
                 "<label>Пароль: <input type=\"password\" id=\"password\" name=\"password\" "
                 "autocomplete=\"new-password\"></label>\n<p>Логин: от 1 до 64 латинских букв, цифр, точек, "
                 "дефисов. " +
                 passwordRule() +
                 "</p>\n<button type=\"submit\" id=\"create\">Зарегистрироваться</button>\n</form>\n"
                 "<p><a href=\"/signin?next=" +
                 esc(urlEncode(target)) + "\">Вход</a></p>");
    reply.headers.emplace_back("Set-Cookie", formCookieName() + "=" + token +
                                                 "; Path=/; Max-Age=" + std::to_string(kFormTokenSeconds) +
                                                 "; HttpOnly; SameSite=Strict" +
                                                 (settings_.secureCookies ? "; Secure" : ""));
    return reply;
}

// Shows the question whether a program may have access; nothing is granted until the form is
// posted to allow. The program is checked before the session, so nobody is asked to sign in for a
// request that would be refused anyway.
PageReply Accounts::authorize(const PageRequest& r) {
    const auto q = parseQuery(r.query);
    if (field(q, "response_type") != "token")
        return html(400, "Ошибка", "<h1>Ошибка</h1><p>unsupported_response_type</p>");
    const std::string client = field(q, "client_id");
    if (!clientAccepted(client))
        return html(400, "Ошибка", "<h1>Ошибка</h1><p>invalid_client: неизвестное приложение</p>");
    const auto signedIn = session(r);
    // The whole query travels along as the page to return to, in the one form besides "/my" that
    // safeNext lets through, so after signing in the user meets the same question.
    if (!signedIn)
        return signInForm(r, 200, "/authorize?" + r.query, std::string());
    std::string form = "<h1>Разрешить доступ</h1>\n<p>Программа <b id=\"program\">" +
                       esc(programName(client)) + "</b> просит доступ к фотографиям пользователя <b>" +
                       esc(signedIn->login) +
                       "</b>: альбомы и загрузка фото.</p>\n"
                       "<form id=\"grant\" method=\"post\" action=\"/authorize/allow\">\n" +
                       hidden("client_id", client) + hidden("form_token", signedIn->formToken);
    // The state is handed on whenever the request has one, even an empty one, since the program
    // expects back exactly what it sent.
    if (q.count("state"))
        form += hidden("state", q.at("state"));
    form += "<button type=\"submit\" id=\"allow\">Разрешить доступ</button>\n</form>\n"
            "<form method=\"post\" action=\"/signout\">" +
            hidden("form_token", signedIn->formToken) +
            "<button type=\"submit\">Войти под другим именем</button></form>";
    return html(200, "Разрешить доступ", form);
}

// The token is issued only after four checks: the form's origin, the program, the session and the
// form token. The client id is checked again here because the hidden field arrives from the
// browser and may differ from what authorize showed.
PageReply Accounts::allow(const PageRequest& r) {
    if (auto refused = refuseForeignForm(r))
        return *refused;
    const auto f = parseQuery(r.form);
    const std::string client = field(f, "client_id");
    if (!clientAccepted(client))
        return html(400, "Ошибка", "<h1>Ошибка</h1><p>invalid_client: неизвестное приложение</p>");
    const auto signedIn = session(r);
    if (!signedIn)
        return signInForm(r, 403, "/authorize?response_type=token&client_id=" + urlEncode(client),
                          "Войдите, чтобы разрешить доступ.");
    if (!sameSecret(field(f, "form_token"), signedIn->formToken))
        return staleForm();
    const std::string token = issueToken(signedIn->login, client);
    // The program reads the token from this address's fragment, in exactly this form.
    std::string location =
        r.base + "/oauth/done#access_token=" + token + "&token_type=bearer&expires_in=31536000";
    if (f.count("state"))
        location += "&state=" + urlEncode(f.at("state"));
    return redirect(302, location);
}

PageReply Accounts::signInPage(const PageRequest& r) {
    return signInForm(r, 200, field(parseQuery(r.query), "next"), std::string());
}

// A sign-in is refused before any hash when the form is not this site's, or when the login or the address
// has failed too often lately (429); it waits briefly for a hash slot and is otherwise told the service is
// busy (503). Every login, known or not, costs exactly one hash.
PageReply Accounts::signIn(const PageRequest& r) {
    if (auto refused = refuseForeignForm(r))
        return *refused;
    const auto f = parseQuery(r.form);
    const std::string typed = field(f, "login");
    const std::string next = field(f, "next");
    if (!preSessionTokenMatches(r))
        return signInForm(r, 403, next, "Страница входа устарела. Введите логин и пароль ещё раз.", typed);
    const bool validLogin = PhotoService::isValidLogin(typed);
    // The login is counted in lower case, so trying "Anna" and then "anna" adds up against one
    // login. Text that is not a valid login is counted under an empty one, along with the address,
    // so arbitrary input does not create login entries.
    auto attempt = limits_.begin(validLogin ? lower(typed) : std::string(), r.remoteAddr);
    if (attempt.retryAfter() > 0)
        return withRetryAfter(signInForm(r, 429, next,
                                         "Слишком много неудачных попыток входа. Попробуйте снова через " +
                                             std::to_string(attempt.retryAfter()) + " с.",
                                         typed),
                              attempt.retryAfter());
    const std::string password = field(f, "password");
    // An impossible login or password counts as a failed attempt and gets the same message as a
    // wrong one, but takes neither a hash slot nor a hash.
    if (!validLogin || !passwordAcceptable(password)) {
        attempt.failed();
        return signInForm(r, 403, next, "Неверный логин или пароль.", typed);
    }
    auto slot = limits_.slots().acquire();
    if (!slot)
        return withRetryAfter(
            signInForm(r, 503, next, "Сервис сейчас занят. Попробуйте войти через несколько секунд.", typed),
            2);
    // Fetched before the login is looked up and while the slot is held: the very first call makes
    // a hash of its own, and it must do so whichever login was typed.
    const std::string& dummy = dummyHash();
    const auto login = store_.canonicalLogin(typed);
    const auto stored = login ? store_.passwordHash(*login) : std::nullopt;
    const bool known = stored && !stored->empty();
    // verify stands first so that it runs even for an unknown login; with the operands swapped, &&
    // would skip the hash and the quicker answer would show which logins exist. A match against
    // the dummy still fails on known.
    const bool matches = settings_.hasher->verify(known ? *stored : dummy, password) && known;
    // Given back as soon as the hash is done, so writing the session or building the page does not
    // keep the next sign-in waiting.
    slot.release();
    if (!matches) {
        attempt.failed();
        return signInForm(r, 403, next, "Неверный логин или пароль.", typed);
    }
    attempt.succeeded();
    // The session is opened under the store's spelling of the login, not the typed one. The
    // pointer is set here, since a match requires a stored hash and that requires a found login.
    return startSession(*login, next);
}

PageReply Accounts::signUpPage(const PageRequest& r) {
    return signUpForm(r, 200, field(parseQuery(r.query), "next"), std::string());
}

// The cheap checks come first and the hash last, so a form with a stale token, a bad login or a
// taken name costs no slot. As on the sign-in page, the typed login is shown again and the
// password is not.
PageReply Accounts::signUp(const PageRequest& r) {
    if (auto refused = refuseForeignForm(r))
        return *refused;
    const auto f = parseQuery(r.form);
    const std::string login = field(f, "login");
    const std::string password = field(f, "password");
    const std::string next = field(f, "next");
    if (!settings_.signUpOpen)
        return signUpForm(r, 403, next, std::string());
    if (!preSessionTokenMatches(r))
        return signUpForm(r, 403, next, "Страница регистрации устарела. Отправьте форму ещё раз.", login);
    if (!PhotoService::isValidLogin(login))
        return signUpForm(r, 400, next, "Логин: от 1 до 64 латинских букв, цифр, точек, дефисов.", login);
    if (!passwordAcceptable(password))
        return signUpForm(r, 400, next, passwordRule(), login);
    // Logins differ by more than letter case; an account made by the administrator without a password is
    // not free for anyone to claim either.
    if (store_.canonicalLogin(login))
        return signUpForm(r, 409, next, "Этот логин уже занят.", login);
    auto slot = limits_.slots().acquire();
    if (!slot)
        return withRetryAfter(
            signUpForm(r, 503, next, "Сервис сейчас занят. Попробуйте через несколько секунд.", login), 2);
    const std::string hash = settings_.hasher->hash(password);
    slot.release();
    // The name was free before the hash, but another request may have taken it meanwhile. The
    // store's answer decides, and the loser gets the same 409 as from the earlier check.
    if (!store_.addAccount(login, hash, now()))
        return signUpForm(r, 409, next, "Этот логин уже занят.", login);
    return startSession(login, next);
}

// With a live session the form token must match, so another page cannot sign the user out. Without
// one there is nothing to protect or remove, and the reply just clears the cookie and leads to
// "/my", which then shows the sign-in form.
PageReply Accounts::signOut(const PageRequest& r) {
    if (auto refused = refuseForeignForm(r))
        return *refused;
    const auto f = parseQuery(r.form);
    const auto signedIn = session(r);
    if (signedIn) {
        if (!sameSecret(field(f, "form_token"), signedIn->formToken))
            return staleForm();
        store_.removeSession(sha256Hex(cookieValue(r.cookie, kSessionCookie)));
    }
    PageReply reply = redirect(303, "/my");
    reply.headers.emplace_back("Set-Cookie", sessionCookie(std::string(), 0));
    return reply;
}

// Builds the user's page from the albums and tokens in the store. The list and table tags are
// opened and closed under the same emptiness test, so a change to one has to be made to the other.
// Every form carries the session's form token, which signOut and revoke demand back.
PageReply Accounts::my(const PageRequest& r) {
    const auto signedIn = session(r);
    if (!signedIn)
        return signInForm(r, 200, "/my", std::string());
    const std::string& login = signedIn->login;
    std::string body =
        "<h1>Мои фотографии</h1>\n<p>Пользователь <b>" + esc(login) + "</b></p>\n<h2>Альбомы</h2>\n";
    const auto albums = store_.albums(login);
    if (albums.empty())
        body += "<p>Альбомов пока нет.</p>\n";
    else
        body += "<ul>\n";
    for (const auto& a : albums)
        body += "<li><a href=\"/my/album/" + a.number + "/\">" +
                esc(a.title.empty() ? std::string("Без названия") : a.title) +
                "</a> (фото: " + std::to_string(a.photoCount) + ")</li>\n";
    if (!albums.empty())
        body += "</ul>\n";
    body += "<h2>Доступ программ</h2>\n";
    const auto tokens = store_.tokens(login);
    if (tokens.empty())
        body += "<p>Ни одна программа не имеет доступа.</p>\n";
    else
        body += "<table><tr><th>Программа</th><th>Выдан</th><th></th></tr>\n";
    for (const auto& t : tokens)
        body += "<tr><td class=\"program\">" + esc(programName(t.clientId)) + "</td><td>" +
                utcTime(t.created, "%Y-%m-%d %H:%M UTC") +
                "</td><td><form method=\"post\" action=\"/my/tokens/revoke\">" +
                hidden("token_id", std::to_string(t.id)) + hidden("form_token", signedIn->formToken) +
                "<button type=\"submit\">Отозвать</button></form></td></tr>\n";
    if (!tokens.empty())
        body += "</table>\n";
    body += "<h2>Учётная запись</h2>\n<p><a href=\"/my/account\">Пароль, выход везде, удаление учётной "
            "записи</a></p>\n";
    body += "<form method=\"post\" action=\"/signout\">" + hidden("form_token", signedIn->formToken) +
            "<button type=\"submit\">Выйти</button></form>";
    return html(200, "Мои фотографии", body);
}

PageReply formPage(int status, const std::string& title, const std::string& body) {
    return html(status, title, body);
}

// Copies what the account pages need from the HTTP request. The posted form is not among it, so a
// caller serving a POST has to fill in form itself, or the token checks will refuse the request.
PageRequest pageRequestOf(const Request& r, const std::string& base) {
    PageRequest page;
    page.query = r.query;
    page.cookie = r.header("Cookie");
    page.base = base;
    page.remoteAddr = r.remoteAddr;
    page.origin = r.header("Origin");
    page.referer = r.header("Referer");
    return page;
}

PageReply seeOther(const std::string& location) {
    return redirect(303, location);
}

std::string hiddenField(const std::string& name, const std::string& value) {
    return hidden(name, value);
}

std::optional<Accounts::Owner> Accounts::signedIn(const PageRequest& r) {
    const auto s = session(r);
    if (!s)
        return std::nullopt;
    return Owner{s->login, s->formToken};
}

// The common gate for posted forms of signed-in users. It returns the sender, or nothing with the
// reply to send in refused; on success refused is left untouched. The next page passes through
// safeNext inside signInForm, so anything but "/my" or an "/authorize?" address becomes "/my".
std::optional<Accounts::Owner> Accounts::formSender(const PageRequest& r, const std::string& next,
                                                    PageReply& refused) {
    if (auto foreign = refuseForeignForm(r)) {
        refused = std::move(*foreign);
        return std::nullopt;
    }
    const auto s = session(r);
    if (!s) {
        refused = signInForm(r, 403, next, "Войдите, чтобы продолжить.");
        return std::nullopt;
    }
    if (!sameSecret(field(parseQuery(r.form), "form_token"), s->formToken)) {
        refused = staleForm();
        return std::nullopt;
    }
    return Owner{s->login, s->formToken};
}

// Asks a signed-in user for the password again. Nothing returned means it was right; otherwise the
// string is the message to show. retryAfter is above zero only when the user must wait, after too
// many failures or for a free slot, which lets the caller tell that from a wrong password.
std::optional<std::string> Accounts::recheckPassword(const std::string& login, const std::string& password,
                                                     const std::string& remoteAddr,
                                                     std::int64_t& retryAfter) {
    retryAfter = 0;
    // The same lower-case key as in signIn, so failures here and at sign-in count together and
    // this check gives no extra guesses.
    auto attempt = limits_.begin(lower(login), remoteAddr);
    if (attempt.retryAfter() > 0) {
        retryAfter = attempt.retryAfter();
        return "Слишком много неудачных попыток. Попробуйте снова через " + std::to_string(retryAfter) +
               " с.";
    }
    if (!passwordAcceptable(password)) {
        attempt.failed();
        return std::string("Неверный пароль.");
    }
    auto slot = limits_.slots().acquire();
    if (!slot) {
        retryAfter = 2;
        return std::string("Сервис сейчас занят. Попробуйте через несколько секунд.");
    }
    const auto stored = store_.passwordHash(login);
    const bool known = stored && !stored->empty();
    const bool matches = settings_.hasher->verify(known ? *stored : dummyHash(), password) && known;
    slot.release();
    if (!matches) {
        attempt.failed();
        return std::string("Неверный пароль.");
    }
    attempt.succeeded();
    return std::nullopt;
}

// Copies a form body with the value of each pair that begins with "password=" replaced by "*". For
// "login=a&password=b", 18 characters long, the first pair ends at 7 and the second starts at 8;
// no "&" follows, so it ends at 18, and start becomes 19, which ends the loop. The result is
// "login=a&password=*".
std::string Accounts::withoutPasswords(const std::string& form) {
    std::string out;
    std::size_t start = 0;
    // The test is <= so that an empty pair after a trailing "&" is copied too: "a=1&" comes back
    // unchanged. An empty form makes one pass and gives an empty string.
    while (start <= form.size()) {
        const auto end = std::min(form.find('&', start), form.size());
        std::string pair = form.substr(start, end - start);
        if (pair.rfind("password=", 0) == 0)
            pair = "password=*";
        out += (start == 0 ? "" : "&") + pair;
        start = end + 1;
    }
    return out;
}

PageReply Accounts::revoke(const PageRequest& r) {
    if (auto refused = refuseForeignForm(r))
        return *refused;
    const auto f = parseQuery(r.form);
    const auto signedIn = session(r);
    if (!signedIn)
        return signInForm(r, 403, "/my", "Войдите, чтобы управлять доступом.");
    if (!sameSecret(field(f, "form_token"), signedIn->formToken))
        return staleForm();
    const std::string id = field(f, "token_id");
    // At most 18 digits always fit a 64-bit number, whose largest value has 19, so stoll below
    // cannot throw; a sign, a space or an empty field is refused before it gets there.
    const bool digits = !id.empty() && id.size() <= 18 &&
                        std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
    // The login goes to the store with the id, because the id comes from the form and may not
    // belong to the user. A malformed id and one that revokes nothing get the same 404.
    if (!digits || !store_.revokeToken(signedIn->login, std::stoll(id)))
        return html(404, "Ошибка", "<h1>Ошибка</h1><p>Такого доступа нет.</p>");
    return redirect(303, "/my");
}

} // namespace photoservice
