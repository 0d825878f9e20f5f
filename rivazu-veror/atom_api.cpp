/*
 * Turns the store's albums and photos into Atom XML, and carries out the changes that clients ask
 * for through it. To read an album or a photo, a method looks up the record, answers 404 when
 * there is none, and passes it to albumEntry or photoEntry; atomReply then wraps the text. The
 * methods that create or delete call checkOwner first and return its refusal before they read a
 * body or touch the store. AtomApi holds nothing but a reference to the shared service, so what
 * one call changes reaches the next through the store.
 */
#include "atom_api.h"

#include "web_text.h"
#include "xml_reader.h"

#include <algorithm>

namespace photoservice {

namespace {

// Compared as well as written: createAlbum accepts only a root element in exactly this namespace,
// so a changed character here would refuse clients' entries too.
constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kAppNs = "http://www.w3.org/2007/app";
constexpr const char* kVerorNs = "rivazu:veror";

// ownersView: the album's page link and photo count also when it is unlisted.
std::string albumEntry(const std::string& base, const std::string& login, const AlbumRecord& a,
                       bool standalone, bool ownersView) {
    // The API address is built from a.number, while the page link further down uses a.pageId; the
    // two are not interchangeable.
    const std::string apiAlbum = base + "/api/users/" + login + "/album/" + a.number + "/";
    // Inside a feed the entry stays bare, because the feed's root has declared the namespaces and
    // a second XML declaration there would make the document malformed.
    std::string xml = standalone ? "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entry xmlns=\"" +
                                       std::string(kAtomNs) + "\" xmlns:app=\"" + kAppNs + "\" xmlns:f=\"" +
                                       kVerorNs + "\">"
                                 : "<entry>";
    xml += "<id>" + albumId(login, a.number) + "</id>";
    xml += "<author><name>" + login + "</name></author>";
    // Title and summary are free text from the client that created the album; an unescaped "&" or
    // "<" would break the XML.
    xml += "<title>" + xmlEscape(a.title) + "</title>";
    xml += "<summary>" + xmlEscape(a.summary) + "</summary>";
    xml += "<updated>" + isoTime(a.created) + "</updated>";
    xml += "<published>" + isoTime(a.created) + "</published>";
    xml += "<link href=\"" + apiAlbum + "\" rel=\"self\"/>";
    xml += "<link href=\"" + apiAlbum + "\" rel=\"edit\"/>";
    xml += "<link href=\"" + apiAlbum + "photos/\" rel=\"photos\"/>";
    // The page link is the one place in the entry where pageId appears, so leaving it out keeps
    // that id from readers other than the owner.
    if (a.listed || ownersView) {
        xml += "<link href=\"" + base + "/users/" + login + "/album/" + a.pageId + "/\" rel=\"alternate\"/>";
        xml += "<f:image-count value=\"" + std::to_string(a.photoCount) + "\"/>";
    }
    xml += "</entry>";
    return xml;
}

// The type, "entry" or "feed", becomes the type parameter of the content type. The XML is taken by
// value so that a caller can move a long feed in without copying it.
Reply atomReply(int status, const std::string& type, std::string xml) {
    Reply reply;
    reply.status = status;
    reply.contentType = "application/atom+xml; charset=utf-8; type=" + type;
    reply.body = std::move(xml);
    return reply;
}

} // namespace

// Depends on the login and number alone, so a new title would leave the id unchanged: "ann" and
// "100001" give "urn:rivazu:veror:ann:album:100001".
std::string albumId(const std::string& login, const std::string& number) {
    return "urn:rivazu:veror:" + login + ":album:" + number;
}

std::string photoEntry(const std::string& base, const std::string& login, const PhotoRecord& p) {
    const auto& id = p.photo.id;
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<entry xmlns=\"" + std::string(kAtomNs) +
                      "\" xmlns:app=\"" + kAppNs + "\" xmlns:f=\"" + kVerorNs + "\">\n";
    xml += "  <id>urn:rivazu:veror:" + login + ":photo:" + id + "</id>\n";
    xml += "  <link href=\"" + base + "/users/" + login + "/view/" + id + "/\" rel=\"alternate\"/>\n";
    // One link per rendition, in the order of kSizes. The last, "orig", has the same address as
    // the content element below.
    for (const char* size : kSizes)
        xml += "  <f:img size=\"" + std::string(size) + "\" href=\"" + base + "/get/" + login + "/" + id +
               "/" + size + "\"/>\n";
    xml += "  <author><name>" + login + "</name></author>\n";
    xml += "  <title>" + xmlEscape(p.photo.filename) + "</title>\n";
    xml += "  <updated>" + isoTime(p.created) + "</updated>\n";
    xml += "  <published>" + isoTime(p.created) + "</published>\n";
    xml += "  <link href=\"" + base + "/api/users/" + login + "/photo/" + id + "/\" rel=\"self\"/>\n";
    xml += "  <link href=\"" + base + "/api/users/" + login + "/photo/" + id + "/\" rel=\"edit\"/>\n";
    // The same address as the self link albumEntry writes for that album, so a client can go from
    // a photo to its album.
    xml += "  <link href=\"" + base + "/api/users/" + login + "/album/" + p.albumNumber +
           "/\" rel=\"album\"/>\n";
    xml += "  <content src=\"" + base + "/get/" + login + "/" + id + "/orig\" type=\"image/jpeg\"/>\n";
    xml += "</entry>\n";
    return xml;
}

Reply AtomApi::serviceDocument(const Request& r, const std::string& base) const {
    const auto login = service_.tokenOwner(r);
    // The path names no account, so the token alone decides whose document this is. Without an
    // owner checkOwner supplies the reply, and the dereference relies on it refusing such a
    // request.
    if (!login)
        return *service_.checkOwner(r, std::string());
    const std::string users = base + "/api/users/" + *login;
    Reply reply;
    reply.contentType = "application/atomsvc+xml; charset=utf-8";
    reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<app:service xmlns:app=\"" +
                 std::string(kAppNs) + "\" xmlns:atom=\"" + kAtomNs +
                 "\">\n"
                 "  <app:workspace>\n"
                 "    <atom:title>" +
                 *login +
                 " на Rivazu.Veror</atom:title>\n"
                 "    <app:collection href=\"" +
                 users +
                 "/albums/\" id=\"album-list\">\n"
                 "      <atom:title>Все альбомы пользователя " +
                 *login +
                 "</atom:title>\n"
                 "      <app:accept>application/atom+xml; type=entry</app:accept>\n"
                 "    </app:collection>\n"
                 "    <app:collection href=\"" +
                 users +
                 "/photos/\" id=\"photo-list\">\n"
                 "      <atom:title>Все фотографии пользователя " +
                 *login +
                 "</atom:title>\n"
                 "      <app:accept>image/*</app:accept>\n"
                 "    </app:collection>\n"
                 "  </app:workspace>\n"
                 "</app:service>\n";
    return reply;
}

Reply AtomApi::albumFeed(const Request& r, const std::string& login, const std::string& base) const {
    Store& store = *service_.store;
    if (!store.accountExists(login))
        return Reply::text(404, "no such user");
    const auto albums = store.albums(login);
    // The feed is as new as its newest album: creation times 100, 300 and 200 give 300. Zero stays
    // only when no album raised it, and the current time then stands in below, since a feed must
    // carry an updated element.
    std::int64_t updated = 0;
    for (const auto& a : albums)
        updated = std::max(updated, a.created);
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"" + std::string(kAtomNs) +
                      "\" xmlns:app=\"" + kAppNs + "\" xmlns:f=\"" + kVerorNs + "\">\n";
    xml += "<id>urn:rivazu:veror:" + login + ":albums</id>\n";
    xml += "<author><name>" + login + "</name></author>\n";
    xml += "<title>Альбомы пользователя " + login + "</title>\n";
    xml += "<updated>" + isoTime(updated ? updated : nowSeconds()) + "</updated>\n";
    xml += "<link href=\"" + base + "/api/users/" + login + "/albums/\" rel=\"self\"/>\n";
    xml += "<link href=\"" + base + "/users/" + login + "/albums/\" rel=\"alternate\"/>\n";
    // Without a valid token the optional is empty and compares unequal to any login, so the reader
    // gets the public view, not a refusal.
    const bool ownersView = service_.tokenOwner(r) == login;
    for (const auto& a : albums)
        xml += albumEntry(base, login, a, false, ownersView) + "\n";
    xml += "</feed>\n";
    return atomReply(200, "feed", std::move(xml));
}

Reply AtomApi::album(const Request& r, const std::string& login, const std::string& number,
                     const std::string& base) const {
    const auto a = service_.store->album(login, number);
    if (!a)
        return Reply::text(404, "no such album");
    return atomReply(200, "entry", albumEntry(base, login, *a, true, service_.tokenOwner(r) == login));
}

Reply AtomApi::createAlbum(const Request& r, Body& body, const std::string& login, const std::string& base) {
    if (auto refused = service_.checkOwner(r, login))
        return *refused;
    // Only the start is compared, without regard to case, so parameters such as "; type=entry" may
    // follow.
    if (!startsWithNoCase(r.header("Content-Type"), "application/atom+xml"))
        return Reply::text(415, "an Atom entry is expected (application/atom+xml)");
    const auto text = body.readAll(kMaxEntryBody);
    if (!text)
        return Reply::text(413, "the entry is too large");
    std::string error;
    const auto root = parseXml(*text, &error);
    if (!root)
        return Reply::text(400, "the entry is not well-formed XML: " + error);
    // The namespace is compared, not the prefix: "a:entry" passes when "a" is bound to the Atom
    // namespace, while a plain "entry" with no namespace is refused.
    if (root->localName() != "entry" || root->namespaceUri() != kAtomNs)
        return Reply::text(400, "the document is not an Atom entry");
    const XmlElement* title = root->firstChild("title", kAtomNs);
    // Only a missing title is refused; an empty title element passes and is stored as empty text.
    // A missing summary is stored as empty as well.
    if (!title)
        return Reply::text(400, "the entry has no title");
    const XmlElement* summary = root->firstChild("summary", kAtomNs);
    // One transaction: a failure leaves no album behind, so the client's retry makes exactly one.
    const AlbumRecord a =
        service_.store->addAlbum(login, title->text, summary ? summary->text : std::string(), nowSeconds());
    Reply reply = atomReply(201, "entry", albumEntry(base, login, a, true, true));
    // The store assigns the number, so this address is known only after addAlbum; it equals the
    // entry's self link.
    reply.headers.emplace_back("Location", base + "/api/users/" + login + "/album/" + a.number + "/");
    return reply;
}

Reply AtomApi::photo(const std::string& login, const std::string& id, const std::string& base) const {
    // A malformed id never reaches the store and gets the same 404 as an unknown one.
    const auto p = isPhotoId(id) ? service_.store->photo(login, id) : std::nullopt;
    if (!p)
        return Reply::text(404, "no such photo");
    return atomReply(200, "entry", photoEntry(base, login, *p));
}

Reply AtomApi::deletePhoto(const Request& r, const std::string& login, const std::string& id) {
    if (auto refused = service_.checkOwner(r, login))
        return *refused;
    // The files are touched only after the store confirms the deletion. An interruption between
    // the two steps leaves files without a record, not a record whose files are gone.
    if (!isPhotoId(id) || !service_.store->deletePhoto(login, id))
        return Reply::text(404, "no such photo");
    service_.removePhotoFiles({id});
    return Reply::empty(204);
}

Reply AtomApi::deleteAlbum(const Request& r, const std::string& login, const std::string& number) {
    if (auto refused = service_.checkOwner(r, login))
        return *refused;
    // Only the album's own spelling: the store would read "0100001" as album 100001.
    const auto removed =
        isCanonicalAlbumNumber(number) ? service_.store->deleteAlbum(login, number) : std::nullopt;
    // An empty optional means no album was deleted. A present but empty list is an album without
    // photos, which still answers 204.
    if (!removed)
        return Reply::text(404, "no such album");
    // The ids come from deleteAlbum itself, because once the records are gone they could no longer
    // be looked up.
    service_.removePhotoFiles(*removed);
    return Reply::empty(204);
}

} // namespace photoservice
