/*
 * Serves the pages under /my where a signed-in owner manages albums, photos and the account.
 * page() picks a handler by path and method and gives nullopt for what it does not serve. Pages
 * that only show something find the owner with signedIn(), directly or through ownAlbum();
 * handlers of posted forms call formSender() first and return the refusal it filled in if there is
 * no owner. Store calls take the login from that owner, not from the request's path or fields.
 * Where photos are deleted, the records go before the files.
 */
#include "owner_pages.h"

#include "browser_uploads.h"
#include "web_text.h"
#include "xml_reader.h"

namespace photoservice {

namespace {

// In bytes, as rename() measures it: 128 Cyrillic letters in UTF-8 fill it.
constexpr std::size_t kMaxTitle = 256;

std::string esc(const std::string& s) {
    return xmlEscape(s);
}

std::string albumPath(const std::string& number) {
    return "/my/album/" + number + "/";
}

// The one answer for a malformed number, an album or photo that does not exist and one of another
// owner, so the reply does not tell these cases apart.
PageReply notFound() {
    return formPage(404, "Не найдено",
                    "<h1>Не найдено</h1>\n<p>Такого альбома или фото у вас нет. Вернитесь на "
                    "<a href=\"/my\">свою страницу</a>.</p>");
}

// A field that was not sent reads as "", the same as one sent empty; callers that need a choice
// compare with the exact values they accept.
std::string formField(const PageRequest& r, const std::string& name) {
    const auto values = parseQuery(r.form);
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

} // namespace

std::optional<PageReply> OwnerPages::page(const std::string& method, const std::string& path,
                                          const PageRequest& r) {
    // Tested before the split because "my/account" has only two segments and the size check below
    // would turn it away. The slash in the prefix keeps a path such as "my/accounts" out.
    if (path == "my/account" || path.rfind("my/account/", 0) == 0)
        return accountPage(method, path, r);
    const std::vector<std::string> seg = split(path, '/');
    if (seg.size() < 3 || seg[0] != "my")
        return std::nullopt;
    const bool get = method == "GET";
    const bool post = method == "POST";
    if (seg[1] == "album") {
        if (seg.size() == 3 && get)
            return album(r, seg[2]);
        if (seg.size() == 4 && seg[3] == "rename" && post)
            return rename(r, seg[2]);
        if (seg.size() == 4 && seg[3] == "visibility" && post)
            return setVisibility(r, seg[2]);
        // GET only asks for confirmation and POST on the same path deletes, so following a link
        // never removes an album.
        if (seg.size() == 4 && seg[3] == "delete" && get)
            return confirmDelete(r, seg[2]);
        if (seg.size() == 4 && seg[3] == "delete" && post)
            return deleteAlbum(r, seg[2]);
    }
    if (seg[1] == "photo" && seg.size() == 4 && seg[3] == "delete" && post)
        return deletePhoto(r, seg[2]);
    return std::nullopt;
}

// Paths must match in full; an unknown tail or the wrong method gives nullopt, as in page().
std::optional<PageReply> OwnerPages::accountPage(const std::string& method, const std::string& path,
                                                 const PageRequest& r) {
    if (path == "my/account" && method == "GET")
        return account(r);
    if (path == "my/account/password" && method == "POST")
        return changePassword(r);
    if (path == "my/account/end-sessions" && method == "POST")
        return endEverySession(r);
    if (path == "my/account/delete" && method == "POST")
        return deleteAccount(r);
    return std::nullopt;
}

// Finds the signed-in owner and the album for pages that only show it. On nullopt, refused holds
// the reply the caller must return: a redirect to sign in, or the 404 page. Handlers that change
// something use formSender() instead.
std::optional<std::pair<Accounts::Owner, AlbumRecord>>
OwnerPages::ownAlbum(const PageRequest& r, const std::string& number, PageReply& refused) {
    const auto owner = service_.accounts->signedIn(r);
    if (!owner) {
        refused = seeOther("/signin?next=%2Fmy");
        return std::nullopt;
    }
    // The number's form is checked first, so only a canonical one reaches the store; the login
    // limits the lookup to this owner's albums.
    auto a = isCanonicalAlbumNumber(number) ? service_.store->album(owner->login, number) : std::nullopt;
    if (!a) {
        refused = notFound();
        return std::nullopt;
    }
    return std::pair{*owner, std::move(*a)};
}

PageReply OwnerPages::album(const PageRequest& r, const std::string& number) {
    PageReply refused;
    const auto own = ownAlbum(r, number, refused);
    if (!own)
        return refused;
    // These names refer into own, which therefore has to live until the page is built.
    const auto& [owner, a] = *own;
    // The same hidden field goes into the visibility, rename and photo deletion forms below, whose
    // handlers all start with formSender().
    const std::string token = hiddenField("form_token", owner.formToken);
    // The placeholder is for display only. The rename field below is filled with the stored title,
    // so sending it unchanged does not save the placeholder as a name.
    const std::string title = a.title.empty() ? std::string("Без названия") : a.title;
    std::string body = "<p><a href=\"/my\">← Мои фотографии</a></p>\n<h1>" + esc(title) + "</h1>\n";
    // The public page is addressed by pageId, while the forms under /my use the album's number;
    // the two are not interchangeable.
    const std::string pageUrl = "/users/" + esc(owner.login) + "/album/" + esc(a.pageId) + "/";
    body += "<p><a href=\"" + pageUrl + "\">Страница альбома</a></p>\n";
    body += "<form method=\"post\" action=\"" + albumPath(number) + "visibility\">" + token;
    // The button offers the opposite of the present state: a listed album posts listed=no, an
    // unlisted one listed=yes. setVisibility() accepts just these two values.
    if (a.listed)
        body += "<p>Альбом публичный: он виден в <a href=\"/users/" + esc(owner.login) +
                "/albums/\">списке ваших альбомов</a>, а страницы его фото ведут к нему.</p>"
                "<input type=\"hidden\" name=\"listed\" value=\"no\"><button type=\"submit\">Открывать "
                "только по ссылке</button>";
    else
        body += "<p>Альбом открывается только по ссылке на его страницу; больше ничто к нему не ведёт.</p>"
                "<input type=\"hidden\" name=\"listed\" value=\"yes\"><button type=\"submit\">Сделать "
                "публичным</button>";
    body += "</form>\n";
    body += "<form method=\"post\" action=\"" + albumPath(number) + "rename\"><label>Название альбома" +
            "<input type=\"text\" name=\"title\" maxlength=\"" + std::to_string(kMaxTitle) + "\" value=\"" +
            esc(a.title) + "\"></label>" + token + "<button type=\"submit\">Переименовать</button></form>\n";
    body += BrowserUploads::form(number, owner.formToken, service_.options.maxPhotoSize);
    const auto photos = service_.store->albumPhotos(owner.login, number);
    body += "<h2>Фотографии (" + std::to_string(photos.size()) + ")</h2>\n";
    if (photos.empty())
        body += "<p>В альбоме нет фотографий.</p>\n";
    else
        body += "<table>\n";
    for (const Photo& p : photos) {
        const std::string view = "/users/" + esc(owner.login) + "/view/" + p.id + "/";
        // Deleting needs a POST, so a row carries a small form of its own rather than a link.
        body += "<tr><td><a href=\"" + view + "\"><img src=\"/get/" + esc(owner.login) + "/" + p.id +
                "/XXS.jpg\" alt=\"\"></a></td><td><a href=\"" + view + "\">" + esc(p.filename) +
                "</a></td><td><a href=\"/my/photo/" + p.id +
                "/file\">Исходный файл</a></td><td><form "
                "method=\"post\" action=\"/my/photo/" +
                p.id + "/delete\">" + token + "<button type=\"submit\">Удалить</button></form></td></tr>\n";
    }
    if (!photos.empty())
        body += "</table>\n";
    body += "<p><a href=\"" + albumPath(number) + "delete\">Удалить альбом…</a></p>";
    return formPage(200, title, body);
}

PageReply OwnerPages::rename(const PageRequest& r, const std::string& number) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    // An empty title is allowed; the album is then shown under the placeholder name.
    const std::string title = formField(r, "title");
    if (title.size() > kMaxTitle)
        return formPage(400, "Ошибка",
                        "<h1>Ошибка</h1>\n<p>Название длиннее " + std::to_string(kMaxTitle) +
                            " байт.</p>\n<p><a href=\"" + albumPath(number) + "\">Назад</a></p>");
    // The order matters: the store is asked only if the number is canonical, and its refusal gives
    // the same 404.
    if (!isCanonicalAlbumNumber(number) || !service_.store->renameAlbum(owner->login, number, title))
        return notFound();
    // Going back by redirect means that reloading the album's page does not send the form again.
    return seeOther(albumPath(number));
}

PageReply OwnerPages::setVisibility(const PageRequest& r, const std::string& number) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    // A missing or misspelt value gets 400 instead of counting as "no", so a broken form cannot
    // change the visibility.
    const std::string listed = formField(r, "listed");
    if (listed != "yes" && listed != "no")
        return formPage(400, "Ошибка",
                        "<h1>Ошибка</h1>\n<p>Неизвестный выбор.</p>\n<p><a href=\"" + albumPath(number) +
                            "\">Назад</a></p>");
    if (!isCanonicalAlbumNumber(number) ||
        !service_.store->setAlbumListed(owner->login, number, listed == "yes"))
        return notFound();
    return seeOther(albumPath(number));
}

// Changes nothing itself: it shows the title and the number of photos that would be lost, with a
// form that posts to the same path and so reaches deleteAlbum().
PageReply OwnerPages::confirmDelete(const PageRequest& r, const std::string& number) {
    PageReply refused;
    const auto own = ownAlbum(r, number, refused);
    if (!own)
        return refused;
    const auto& [owner, a] = *own;
    const std::string title = a.title.empty() ? std::string("Без названия") : a.title;
    return formPage(200, "Удалить альбом",
                    "<h1>Удалить альбом «" + esc(title) + "»?</h1>\n<p>Вместе с альбомом удалятся все его " +
                        "фотографии (" + std::to_string(a.photoCount) +
                        "). Ссылки на них перестанут открываться; вернуть их будет нельзя.</p>\n"
                        "<form method=\"post\" action=\"" +
                        albumPath(number) + "delete\">" + hiddenField("form_token", owner.formToken) +
                        "<button type=\"submit\">Удалить альбом</button></form>\n<p><a href=\"" +
                        albumPath(number) + "\">Отмена</a></p>");
}

PageReply OwnerPages::deleteAlbum(const PageRequest& r, const std::string& number) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    const auto removed =
        isCanonicalAlbumNumber(number) ? service_.store->deleteAlbum(owner->login, number) : std::nullopt;
    if (!removed)
        return notFound();
    // The store has already dropped the records and returned the photos they named. In the reverse
    // order, a failure in between would leave records pointing at files that are gone.
    service_.removePhotoFiles(*removed);
    return seeOther("/my");
}

PageReply OwnerPages::deletePhoto(const PageRequest& r, const std::string& id) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    // The record is read before it is deleted, because the redirect below needs its album number.
    // If the photo vanishes between the two calls, deletePhoto() returns false and the reply is
    // 404.
    const auto p = isPhotoId(id) ? service_.store->photo(owner->login, id) : std::nullopt;
    if (!p || !service_.store->deletePhoto(owner->login, id))
        return notFound();
    service_.removePhotoFiles({id});
    return seeOther(albumPath(p->albumNumber));
}

// Also the error reply of the account forms: they call it with 400, 403 or 429 and a message, so
// the owner sees the reason above the same forms. It looks up the session again and redirects to
// sign in if there is none.
PageReply OwnerPages::account(const PageRequest& r, int status, const std::string& message) {
    const auto owner = service_.accounts->signedIn(r);
    if (!owner)
        return seeOther("/signin?next=%2Fmy");
    const std::string token = hiddenField("form_token", owner->formToken);
    // Shared by the password and deletion forms; wrongPassword() reads it back under the name
    // "password".
    const std::string password =
        "<input type=\"password\" name=\"password\" autocomplete=\"current-password\" "
        "maxlength=\"" +
        std::to_string(Accounts::kMaxPassword) + "\" required>";
    std::string body =
        "<p><a href=\"/my\">← Мои фотографии</a></p>\n<h1>Учётная запись " + esc(owner->login) + "</h1>\n";
    if (!message.empty())
        body += "<p class=\"error\" role=\"alert\">" + esc(message) + "</p>\n";
    body +=
        "<h2>Новый пароль</h2>\n<form method=\"post\" action=\"/my/account/password\"><label>Текущий пароль" +
        password + "</label><label>Новый пароль (от " + std::to_string(Accounts::kMinPassword) + " до " +
        std::to_string(Accounts::kMaxPassword) +
        " знаков)<input type=\"password\" name=\"new_password\" autocomplete=\"new-password\" "
        "required></label>" +
        token + "<button type=\"submit\">Сменить пароль</button></form>\n";
    body += "<h2>Выход везде</h2>\n<p>Завершает все входы на этом сайте и отзывает доступ всех программ; "
            "войти придётся заново.</p>\n<form method=\"post\" action=\"/my/account/end-sessions\">" +
            token + "<button type=\"submit\">Выйти везде</button></form>\n";
    body +=
        "<h2>Удалить учётную запись</h2>\n<p>Удалятся все альбомы и фотографии; ссылки на них перестанут "
        "открываться. Вернуть их будет нельзя.</p>\n<form method=\"post\" action=\"/my/account/delete\">"
        "<label>Пароль" +
        password +
        "</label><label><input type=\"checkbox\" name=\"confirm\" value=\"yes\" required> Да, удалить всё "
        "</label>" +
        token + "<button type=\"submit\">Удалить учётную запись</button></form>";
    return formPage(status, "Учётная запись", body);
}

// Asks for the password again before a change that a session alone must not allow; nullopt means
// it was right. Otherwise the reply is the account page with the message: with retryAfter 30 it is
// a 429 with "Retry-After: 30", with 0 a plain 403.
std::optional<PageReply> OwnerPages::wrongPassword(const PageRequest& r, const std::string& login) {
    std::int64_t retryAfter = 0;
    const auto wrong =
        service_.accounts->recheckPassword(login, formField(r, "password"), r.remoteAddr, retryAfter);
    if (!wrong)
        return std::nullopt;
    PageReply reply = account(r, retryAfter > 0 ? 429 : 403, *wrong);
    if (retryAfter > 0)
        reply.headers.emplace_back("Retry-After", std::to_string(retryAfter));
    return reply;
}

PageReply OwnerPages::changePassword(const PageRequest& r) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    const std::string fresh = formField(r, "new_password");
    // Checked before the current password, so a new password of the wrong length is turned down
    // without a call to recheckPassword().
    if (fresh.size() < Accounts::kMinPassword || fresh.size() > Accounts::kMaxPassword)
        return account(r, 400,
                       "Новый пароль должен быть от " + std::to_string(Accounts::kMinPassword) + " до " +
                           std::to_string(Accounts::kMaxPassword) + " знаков.");
    if (auto wrong = wrongPassword(r, owner->login))
        return *wrong;
    service_.accounts->setPassword(owner->login, fresh);
    return formPage(200, "Пароль изменён",
                    "<h1>Пароль изменён</h1>\n<p>Вернуться на <a href=\"/my\">свою страницу</a>.</p>");
}

PageReply OwnerPages::endEverySession(const PageRequest& r) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    // This ends the session that sent the form too, hence the redirect to sign in and the cookie
    // that replaces the one in this browser.
    service_.store->endEverySession(owner->login);
    PageReply reply = seeOther("/signin?next=%2Fmy");
    reply.headers.emplace_back("Set-Cookie", service_.accounts->endedSessionCookie());
    return reply;
}

PageReply OwnerPages::deleteAccount(const PageRequest& r) {
    PageReply refused;
    const auto owner = service_.accounts->formSender(r, "/my", refused);
    if (!owner)
        return refused;
    // A browser leaves an unticked box out of the form, so it reads as "" here. The "required" in
    // the page is only the browser's check; this one holds for any sender.
    if (formField(r, "confirm") != "yes")
        return account(r, 400, "Отметьте, что удаляете всё.");
    // Must stay ahead of the deletion, which cannot be undone.
    if (auto wrong = wrongPassword(r, owner->login))
        return *wrong;
    const auto removed = service_.store->deleteAccount(owner->login);
    if (removed)
        service_.removePhotoFiles(*removed);
    PageReply reply = formPage(200, "Учётная запись удалена",
                               "<h1>Учётная запись удалена</h1>\n<p>Все альбомы и фотографии удалены.</p>");
    // The account is gone, so the browser's session cookie is replaced along with the final page.
    reply.headers.emplace_back("Set-Cookie", service_.accounts->endedSessionCookie());
    return reply;
}

} // namespace photoservice
