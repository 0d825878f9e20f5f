/*
 * Answers browser requests with finished replies, where a missing photo, album or account becomes
 * a 404 page in HTML. Account and sign-in requests go through accountPage, which picks a handler
 * by method and path, gives it a PageRequest and turns its PageReply into a Reply. The photo and
 * album pages read records from the store, fill a plain page struct and leave the markup to the
 * functions that render it. The data comes from the shared service_, and base is the prefix of the
 * absolute links built here.
 */
#include "web_pages.h"

#include "atom_api.h"
#include "pages.h"
#include "web_text.h"
#include "xml_reader.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace photoservice {

Reply WebPages::home() {
    return Reply::page(200, "Rivazu.Veror",
                       "<h1>Rivazu.Veror</h1><p>Фотохостинг: альбомы, загрузка и ссылки на фото.</p>"
                       "<p><a href=\"/download\">Скачать программу</a></p>");
}

Reply WebPages::download() {
    return Reply::page(200, "Загрузка программы",
                       "<h1>Загрузка</h1><p>Здесь можно скачать последнюю версию программы.</p>");
}

Reply WebPages::accessGranted() {
    return Reply::page(200, "Доступ разрешён", "<h1>Доступ разрешён</h1><p>Можно вернуться в программу.</p>");
}

Reply WebPages::lastVersion() const {
    Reply reply;
    // The lock covers the copy into the reply, so the reply no longer depends on the shared value
    // once the method returns.
    std::lock_guard lock(service_.mutex);
    reply.body = service_.lastVersion;
    return reply;
}

std::optional<Reply> WebPages::accountPage(const Request& r, Body& body, const std::string& path,
                                           const std::string& base) {
    using Page = PageReply (Accounts::*)(const PageRequest&);
    // Built once, on the first call. Paths have no leading slash, and one path may stand twice
    // with different methods, as signin does: GET shows the form and POST submits it.
    static const std::vector<std::tuple<const char*, std::string, Page>> pages = {
        {"GET", "authorize", &Accounts::authorize},      {"POST", "authorize/allow", &Accounts::allow},
        {"GET", "signin", &Accounts::signInPage},        {"POST", "signin", &Accounts::signIn},
        {"GET", "signup", &Accounts::signUpPage},        {"POST", "signup", &Accounts::signUp},
        {"POST", "signout", &Accounts::signOut},         {"GET", "my", &Accounts::my},
        {"POST", "my/tokens/revoke", &Accounts::revoke},
    };
    // HEAD has no rows of its own, so a HEAD for signin finds the GET row and runs the same
    // handler.
    const std::string method = r.method == "HEAD" ? "GET" : r.method;
    const auto known = std::find_if(pages.begin(), pages.end(), [&](const auto& page) {
        return std::get<1>(page) == path && method == std::get<0>(page);
    });
    // The trailing slash in the prefixes matters: my/account/x goes to the owner pages, while
    // my/accounts matches nothing and yields nullopt. The bare path my is in the table above.
    const bool owners = path.rfind("my/album/", 0) == 0 || path.rfind("my/photo/", 0) == 0 ||
                        path == "my/account" || path.rfind("my/account/", 0) == 0;
    // Returning here leaves the body unread, so whoever takes the request next can still stream
    // it. A table path with a method it does not list, such as DELETE signin, also ends here.
    if (known == pages.end() && !owners)
        return std::nullopt;
    PageRequest request = pageRequestOf(r, base);
    if (method == "POST") {
        // The read is bounded by kMaxEntryBody, and a body that cannot be had within it is
        // answered with 413 before any handler runs.
        const auto form = body.readAll(kMaxEntryBody);
        if (!form)
            return Reply::text(413, "the form is too large");
        request.form = *form;
    }
    std::optional<PageReply> page;
    if (known != pages.end())
        page = ((*service_.accounts).*std::get<2>(*known))(request);
    else
        page = owner_.page(method, path, request);
    // The prefix test above is coarse, so owner_ may still decline a path. For a POST the body has
    // been consumed by then.
    if (!page)
        return std::nullopt;
    Reply reply;
    reply.status = page->status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = std::move(page->html);
    reply.headers = std::move(page->headers);
    // Added to every page that gets this far, because these depend on who is signed in and must
    // not be kept by a browser or a shared cache.
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

Reply WebPages::photoPage(const std::string& login, const std::string& id, const std::string& base) const {
    const auto p = service_.store->photo(login, id);
    // The album is looked up only when the photo exists. Both are required below, so a photo whose
    // album is gone gives the same 404 as an unknown id.
    const auto a = p ? service_.store->album(login, p->albumNumber) : std::nullopt;
    if (!p || !a)
        return Reply::page(404, "Фото не найдено", "<h1>Фото не найдено</h1>");
    const std::string image = base + "/get/" + login + "/" + id + "/";
    PhotoPage page;
    page.title = p->photo.filename;
    page.pageUrl = base + "/users/" + login + "/view/" + id + "/";
    page.imageUrl = image + "XXXL.jpg";
    // An unlisted album can be reached only through its page id, so the photo page must not reveal
    // it. The album fields then keep their defaults.
    if (a->listed) {
        page.albumUrl = base + "/users/" + login + "/album/" + a->pageId + "/";
        page.albumTitle = a->title;
    }
    page.small = image + "XXS.jpg";
    page.medium = image + "M.jpg";
    page.large = image + "XL.jpg";
    page.original = image + "orig.jpg";
    return Reply::html(photoPageHtml(page));
}

// Found only at its page id, which for a new album is random: the album's number, which the API and the
// feed show, does not open it.
Reply WebPages::albumPage(const std::string& login, const std::string& pageId,
                          const std::string& base) const {
    const auto a = service_.store->albumByPage(login, pageId);
    if (!a)
        return Reply::page(404, "Альбом не найден", "<h1>Альбом не найден</h1>");
    // Photos are looked up by album number, not by page id, so the record found above has to
    // supply it.
    const std::string& number = a->number;
    AlbumPage page;
    page.title = a->title;
    page.author = login;
    for (const Photo& p : service_.store->albumPhotos(login, number)) {
        page.photos.push_back({base + "/users/" + login + "/view/" + p.id + "/",
                               base + "/get/" + login + "/" + p.id + "/S.jpg", p.filename});
    }
    return Reply::html(albumPageHtml(page));
}

Reply WebPages::publicAlbums(const std::string& login, const std::string& base) const {
    // Tells an unknown login, which gets 404, from an account without public albums, which gets
    // 200 and a short notice.
    if (!service_.store->accountExists(login))
        return Reply::page(404, "Нет такого пользователя", "<h1>Нет такого пользователя</h1>");
    std::string list;
    for (const AlbumRecord& a : service_.store->albums(login)) {
        if (!a.listed)
            continue;
        // The title is free text and the address sits inside a quoted attribute, so both are
        // escaped; a quote or an angle bracket would otherwise break the markup.
        list += "<li><a href=\"" + xmlEscape(base + "/users/" + login + "/album/" + a.pageId + "/") + "\">" +
                xmlEscape(a.title) + "</a> (" + std::to_string(a.photoCount) + ")</li>\n";
    }
    const std::string heading = "Альбомы пользователя " + login;
    return Reply::page(200, heading,
                       "<h1>" + xmlEscape(heading) + "</h1>\n" +
                           (list.empty() ? "<p>Открытых альбомов нет.</p>" : "<ul>\n" + list + "</ul>"));
}

} // namespace photoservice
