#include "accounts.h"

#include "web_text.h"
#include "xml_reader.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace photoservice {

std::string sha256Hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

namespace {

constexpr const char* kSessionCookie = "veror_session";
constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string field(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

std::string esc(const std::string& s) {
    return xmlEscape(s);
}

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

PageReply redirect(int status, const std::string& location) {
    PageReply reply = html(status, "Перенаправление", "<p>Перенаправление…</p>");
    reply.headers.emplace_back("Location", location);
    return reply;
}

// Where a sign-in may lead back to: only pages of this site that ask for a signed-in user, so a link
// cannot turn the sign-in into a jump to another site.
std::string safeNext(const std::string& next) {
    const bool clean =
        std::none_of(next.begin(), next.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (clean && (next == "/my" || next.rfind("/authorize?", 0) == 0))
        return next;
    return "/my";
}

std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + esc(value) + "\">\n";
}

std::string errorLine(const std::string& error) {
    return error.empty() ? std::string() : "<p class=\"error\">" + esc(error) + "</p>\n";
}

std::string hashPassword(const std::string& password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("not enough memory to hash the password");
    return hash;
}

const char* passwordRule() {
    return "Пароль: от 8 до 1024 знаков.";
}

bool passwordAcceptable(const std::string& password) {
    return password.size() >= Accounts::kMinPassword && password.size() <= Accounts::kMaxPassword;
}

} // namespace

Accounts::Accounts(Store& store, std::string clientId, bool secureCookies)
    : store_(store), clientId_(std::move(clientId)), secureCookies_(secureCookies) {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
}

void Accounts::addAccount(const std::string& login, const std::string& password) {
    if (!PhotoService::isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    if (!passwordAcceptable(password))
        throw std::invalid_argument("the password must have 8 to 1024 characters");
    const std::string hash = hashPassword(password);
    if (!store_.addAccount(login, hash, now()) && !store_.setFirstPassword(login, hash))
        throw std::invalid_argument("the account \"" + login + "\" already exists");
}

std::string Accounts::issueToken(const std::string& login, const std::string& clientId) {
    if (!PhotoService::isValidLogin(login))
        throw std::invalid_argument("bad login \"" + login + "\"");
    const std::string token = randomToken();
    store_.addToken(login, sha256Hex(token), clientId, now());
    return token;
}

std::optional<std::string> Accounts::tokenOwner(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    return store_.tokenOwner(sha256Hex(token));
}

bool Accounts::passwordMatches(const std::string& login, const std::string& password) {
    if (!PhotoService::isValidLogin(login) || !passwordAcceptable(password))
        return false;
    const auto hash = store_.passwordHash(login);
    if (!hash || hash->empty())
        return false;
    return crypto_pwhash_str_verify(hash->c_str(), password.data(), password.size()) == 0;
}

// The session cookie: a value and its lifetime, or "" and 0 to clear it. Only this site's own
// requests carry it (SameSite=Lax), scripts never see it (HttpOnly), and behind https it stays off
// plain http (Secure).
std::string Accounts::sessionCookie(const std::string& value, std::int64_t maxAge) const {
    return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) +
           "; HttpOnly; SameSite=Lax" + (secureCookies_ ? "; Secure" : "");
}

bool Accounts::clientAccepted(const std::string& clientId) const {
    return !clientId.empty() && (clientId_.empty() || clientId == clientId_);
}

std::optional<Accounts::Session> Accounts::session(const PageRequest& r) {
    const std::string token = cookieValue(r.cookie, kSessionCookie);
    if (token.size() != 43)
        return std::nullopt;
    const auto login = store_.sessionOwner(sha256Hex(token), now());
    if (!login)
        return std::nullopt;
    return Session{*login, sha256Hex("form:" + token)};
}

PageReply Accounts::startSession(const std::string& login, const std::string& next) {
    const std::string token = randomToken(43);
    store_.addSession(sha256Hex(token), login, now() + kSessionSeconds);
    PageReply reply = redirect(303, safeNext(next));
    reply.headers.emplace_back("Set-Cookie", sessionCookie(token, kSessionSeconds));
    return reply;
}

PageReply Accounts::signInForm(int status, const std::string& next, const std::string& error) {
    const std::string target = safeNext(next);
    return html(
        status, "Авторизация",
        "<h1>Вход</h1>\n" + errorLine(error) + "<form id=\"signin\" method=\"post\" action=\"/signin\">\n" +
            hidden("next", target) +
            "<label>Логин: <input type=\"text\" id=\"login\" name=\"login\" autocomplete=\"username\" "
            "autofocus></label>\n"
            "<label>Пароль: <input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\"></label>\n"
            "<button type=\"submit\" id=\"enter\">Войти</button>\n</form>\n"
            "<p>Нет учётной записи? <a id=\"signup\" href=\"/signup?next=" +
            esc(urlEncode(target)) + "\">Зарегистрироваться</a></p>");
}

PageReply Accounts::signUpForm(int status, const std::string& next, const std::string& error) {
    const std::string target = safeNext(next);
    return html(
        status, "Регистрация",
        "<h1>Регистрация</h1>\n" + errorLine(error) +
            "<form id=\"signup\" method=\"post\" action=\"/signup\">\n" + hidden("next", target) +
            "<label>Логин: <input type=\"text\" id=\"login\" name=\"login\" autocomplete=\"username\" "
            "autofocus></label>\n"
            "<label>Пароль: <input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"new-password\"></label>\n<p>Логин: от 1 до 64 латинских букв, цифр, точек, "
            "дефисов. " +
            passwordRule() +
            "</p>\n<button type=\"submit\" id=\"create\">Зарегистрироваться</button>\n</form>\n"
            "<p><a href=\"/signin?next=" +
            esc(urlEncode(target)) + "\">Вход</a></p>");
}

PageReply Accounts::authorize(const PageRequest& r) {
    const auto q = parseQuery(r.query);
    if (field(q, "response_type") != "token")
        return html(400, "Ошибка", "<h1>Ошибка</h1><p>unsupported_response_type</p>");
    const std::string client = field(q, "client_id");
    if (!clientAccepted(client))
        return html(400, "Ошибка", "<h1>Ошибка</h1><p>invalid_client: неизвестное приложение</p>");
    const auto signedIn = session(r);
    if (!signedIn)
        return signInForm(200, "/authorize?" + r.query, std::string());
    std::string form = "<h1>Разрешить доступ</h1>\n<p>Приложение <code>" + esc(client) +
                       "</code> просит доступ к фотографиям пользователя <b>" + esc(signedIn->login) +
                       "</b>: альбомы и загрузка фото.</p>\n"
                       "<form id=\"grant\" method=\"post\" action=\"/authorize/allow\">\n" +
                       hidden("client_id", client) + hidden("form_token", signedIn->formToken);
    if (q.count("state"))
        form += hidden("state", q.at("state"));
    form += "<button type=\"submit\" id=\"allow\">Разрешить доступ</button>\n</form>\n"
            "<form method=\"post\" action=\"/signout\">" +
            hidden("form_token", signedIn->formToken) +
            "<button type=\"submit\">Войти под другим именем</button></form>";
    return html(200, "Разрешить доступ", form);
}

PageReply Accounts::allow(const PageRequest& r) {
    const auto f = parseQuery(r.form);
    const std::string client = field(f, "client_id");
    if (!clientAccepted(client))
        return html(400, "Ошибка", "<h1>Ошибка</h1><p>invalid_client: неизвестное приложение</p>");
    const auto signedIn = session(r);
    if (!signedIn || field(f, "form_token") != signedIn->formToken)
        return signInForm(403, "/authorize?response_type=token&client_id=" + urlEncode(client),
                          "Войдите, чтобы разрешить доступ.");
    const std::string token = issueToken(signedIn->login, client);
    // The program reads the token from this address's fragment, in exactly this form.
    std::string location =
        r.base + "/oauth/done#access_token=" + token + "&token_type=bearer&expires_in=31536000";
    if (f.count("state"))
        location += "&state=" + urlEncode(f.at("state"));
    return redirect(302, location);
}

PageReply Accounts::signInPage(const PageRequest& r) {
    return signInForm(200, field(parseQuery(r.query), "next"), std::string());
}

PageReply Accounts::signIn(const PageRequest& r) {
    const auto f = parseQuery(r.form);
    const std::string login = field(f, "login");
    if (!passwordMatches(login, field(f, "password")))
        return signInForm(403, field(f, "next"), "Неверный логин или пароль.");
    return startSession(login, field(f, "next"));
}

PageReply Accounts::signUpPage(const PageRequest& r) {
    return signUpForm(200, field(parseQuery(r.query), "next"), std::string());
}

PageReply Accounts::signUp(const PageRequest& r) {
    const auto f = parseQuery(r.form);
    const std::string login = field(f, "login");
    const std::string password = field(f, "password");
    const std::string next = field(f, "next");
    if (!PhotoService::isValidLogin(login))
        return signUpForm(400, next, "Логин: от 1 до 64 латинских букв, цифр, точек, дефисов.");
    if (!passwordAcceptable(password))
        return signUpForm(400, next, passwordRule());
    // An account made by the administrator without a password is not free for anyone to claim.
    if (!store_.addAccount(login, hashPassword(password), now()))
        return signUpForm(409, next, "Этот логин уже занят.");
    return startSession(login, next);
}

PageReply Accounts::signOut(const PageRequest& r) {
    const auto f = parseQuery(r.form);
    const auto signedIn = session(r);
    if (signedIn && field(f, "form_token") == signedIn->formToken)
        store_.removeSession(sha256Hex(cookieValue(r.cookie, kSessionCookie)));
    PageReply reply = redirect(303, "/my");
    reply.headers.emplace_back("Set-Cookie", sessionCookie(std::string(), 0));
    return reply;
}

PageReply Accounts::my(const PageRequest& r) {
    const auto signedIn = session(r);
    if (!signedIn)
        return signInForm(200, "/my", std::string());
    const std::string& login = signedIn->login;
    std::string body =
        "<h1>Мои фотографии</h1>\n<p>Пользователь <b>" + esc(login) + "</b></p>\n<h2>Альбомы</h2>\n";
    const auto albums = store_.albums(login);
    if (albums.empty())
        body += "<p>Альбомов пока нет.</p>\n";
    else
        body += "<ul>\n";
    for (const auto& a : albums)
        body += "<li><a href=\"/users/" + esc(login) + "/album/" + a.number + "/\">" +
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
        body += "<tr><td><code>" + esc(t.clientId.empty() ? std::string("—") : t.clientId) +
                "</code></td><td>" + utcTime(t.created, "%Y-%m-%d %H:%M UTC") +
                "</td><td><form method=\"post\" action=\"/my/tokens/revoke\">" +
                hidden("token_id", std::to_string(t.id)) + hidden("form_token", signedIn->formToken) +
                "<button type=\"submit\">Отозвать</button></form></td></tr>\n";
    if (!tokens.empty())
        body += "</table>\n";
    body += "<form method=\"post\" action=\"/signout\">" + hidden("form_token", signedIn->formToken) +
            "<button type=\"submit\">Выйти</button></form>";
    return html(200, "Мои фотографии", body);
}

std::string Accounts::withoutPasswords(const std::string& form) {
    std::string out;
    std::size_t start = 0;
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
    const auto f = parseQuery(r.form);
    const auto signedIn = session(r);
    if (!signedIn || field(f, "form_token") != signedIn->formToken)
        return signInForm(403, "/my", "Войдите, чтобы управлять доступом.");
    const std::string id = field(f, "token_id");
    const bool digits = !id.empty() && id.size() <= 18 &&
                        std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits || !store_.revokeToken(signedIn->login, std::stoll(id)))
        return html(404, "Ошибка", "<h1>Ошибка</h1><p>Такого доступа нет.</p>");
    return redirect(303, "/my");
}

} // namespace photoservice
