#include "image_fixtures.h"
#include "service_forms.h"
#include "store.h"
#include "test_outcome.h"
#include "test_service.h"

#include <exiv2/exiv2.hpp>
#include <httplib.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>
#include <string>
#include <vector>

using photoservice::TestService;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A JPEG with a position in its Exif block, so that its public original is a cleaned copy of its own.
std::string locatedJpeg() {
    const std::string plain = fixtures::encodedImage(96, 64, "jpeg");
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(plain.data()), plain.size());
    image->readMetadata();
    Exiv2::URationalValue latitude;
    latitude.read("56/1 51/1 3600/100");
    image->exifData()["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    image->exifData()["Exif.GPSInfo.GPSLatitude"] = latitude;
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf bytes = io.read(io.size());
    return std::string(reinterpret_cast<const char*>(bytes.pData_), static_cast<std::size_t>(bytes.size_));
}

// The absolute links of an entry, by their rel (and "img-<size>" for the sizes, "content" for the
// original), as paths on the service.
std::map<QString, std::string> linksOf(const std::string& entry) {
    std::map<QString, std::string> links;
    const QRegularExpression link(R"re(<link href="http://[^/"]+([^"]*)" rel="([a-z]+)")re");
    for (auto it = link.globalMatch(q(entry)); it.hasNext();) {
        const auto m = it.next();
        links[m.captured(2)] = m.captured(1).toStdString();
    }
    const QRegularExpression img(R"re(<f:img size="([A-Za-z]+)" href="http://[^/"]+([^"]*)")re");
    for (auto it = img.globalMatch(q(entry)); it.hasNext();) {
        const auto m = it.next();
        links["img-" + m.captured(1)] = m.captured(2).toStdString();
    }
    const auto content = QRegularExpression(R"re(<content src="http://[^/"]+([^"]*)")re").match(q(entry));
    if (content.hasMatch())
        links["content"] = content.captured(1).toStdString();
    return links;
}

} // namespace

// Taking photos and albums back through the edit links of their entries: only their owner can, and a
// deleted photo leaves nothing to reach and nothing on disk, also when a crash cut its delete short.
class TestPhotoRemoval : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dataDir;
    std::unique_ptr<TestService> service;
    std::string alice, bob; // their tokens

    void startService() {
        service.reset();
        TestService::Options options;
        options.dataDir = dataDir->path().toStdString();
        options.keepPhotoBytes = false;
        service = std::make_unique<TestService>(options);
        service->start();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        return c;
    }
    static httplib::Headers as(const std::string& token) {
        return token.empty() ? httplib::Headers() : httplib::Headers{{"Authorization", "OAuth " + token}};
    }
    int status(const std::string& method, const std::string& path, const std::string& token = {}) {
        httplib::Client c = client();
        const auto res =
            method == "DELETE" ? c.Delete(path.c_str(), as(token)) : c.Get(path.c_str(), as(token));
        return res ? res->status : -1;
    }
    std::string albumPath(const std::string& login, const std::string& albumId) const {
        return "/api/users/" + login + "/album/" + albumId.substr(albumId.size() - 6) + "/";
    }

    // Uploads as the program does; the reply's entry ("" when refused).
    std::string upload(const std::string& login, const std::string& token, const std::string& albumId,
                       const std::string& bytes) {
        const httplib::MultipartFormDataItems items = {{"image", bytes, "a.jpg", "image/jpeg"}};
        const auto res = client().Post((albumPath(login, albumId) + "photos/").c_str(), as(token), items);
        return res && res->status == 201 ? res->body : std::string();
    }

    // Every link of the entry that a visitor may follow, and those of the images asked for once, so the
    // service makes the renditions and the public original.
    void viewAll(const std::map<QString, std::string>& links) {
        for (const auto& [rel, path] : links)
            QCOMPARE(status("GET", path), 200);
    }

    // The files kept of a photo: the upload, its public copy and its renditions.
    QStringList filesOf(const std::string& id) const {
        QStringList found;
        for (const char* folder : {"photos", "public-originals", "renditions"})
            for (const QString& name : QDir(dataDir->filePath(folder)).entryList(QDir::Files))
                if (name.startsWith(q(id)))
                    found << QString(folder) + "/" + name;
        return found;
    }

    // The links that lead to the photo itself (the album link leads to its album).
    static std::map<QString, std::string> photoLinks(std::map<QString, std::string> links) {
        links.erase("album");
        return links;
    }

    static std::string idOf(const std::map<QString, std::string>& links) {
        const std::string& self = links.at("self");
        const auto end = self.size() - 1;
        return self.substr(self.rfind('/', end - 1) + 1, end - self.rfind('/', end - 1) - 1);
    }

    // Signs the login in through the sign-in form, as a browser does; the session cookie ("" on failure).
    std::string signIn(const std::string& login, const std::string& password) {
        httplib::Client c = client();
        return signInThroughForm(c, login, password);
    }
    httplib::Result page(const std::string& path, const std::string& session) {
        return client().Get(path.c_str(), {{"Cookie", session}});
    }
    // Posts a form of the page at from, with the form token that page carries, as this site's page would.
    httplib::Result post(const std::string& from, const std::string& action, const std::string& session,
                         const std::string& fields = {}, const std::string& origin = {}) {
        const auto shown = page(from, session);
        const std::string token = shown ? formToken(shown->body) : std::string();
        httplib::Headers headers = {{"Cookie", session}};
        headers.emplace("Origin",
                        origin.empty() ? "http://127.0.0.1:" + std::to_string(service->port()) : origin);
        return client().Post(action.c_str(), headers,
                             fields + (fields.empty() ? "" : "&") + "form_token=" + token,
                             "application/x-www-form-urlencoded");
    }

private Q_SLOTS:
    void init() {
        dataDir = std::make_unique<QTemporaryDir>();
        QVERIFY(dataDir->isValid());
        startService();
        alice = service->createAccount("alice");
        bob = service->createAccount("bob");
    }
    void cleanup() { service.reset(); }

    void onlyTheOwnerDeletesAPhoto() {
        const std::string albumId = service->addAlbum("alice", "Отпуск");
        const auto links = linksOf(upload("alice", alice, albumId, locatedJpeg()));
        const auto kept = linksOf(upload("alice", alice, albumId, locatedJpeg()));
        QVERIFY(links.count("edit") && kept.count("edit"));
        QCOMPARE(links.at("edit"), links.at("self"));
        const std::string id = idOf(links);
        viewAll(links);
        viewAll(kept);
        QCOMPARE(filesOf(id).size(), 11); // the upload, its cleaned copy and nine renditions

        const std::string edit = links.at("edit");
        struct Case {
            const char* what;
            std::string method, path, token;
            int expected;
        };
        const std::vector<Case> refused = {
            {"no token", "DELETE", edit, "", 401},
            {"a token that is no one's", "DELETE", edit, "0123456789abcdef0123456789abcdef", 401},
            {"another account's token", "DELETE", edit, bob, 403},
            {"the owner, under another login", "DELETE", "/api/users/bob/photo/" + id + "/", alice, 403},
            {"a photo that never was", "DELETE", "/api/users/alice/photo/999999999/", alice, 404},
            {"an id with a leading zero", "DELETE", "/api/users/alice/photo/0" + id + "/", alice, 404},
            {"an id that is no number", "DELETE", "/api/users/alice/photo/x" + id + "/", alice, 404},
            {"an id too long for any photo", "DELETE", "/api/users/alice/photo/1234567890123456789012/",
             alice, 404},
        };
        for (const Case& c : refused)
            QVERIFY2(status(c.method, c.path, c.token) == c.expected, c.what);
        viewAll(links); // all of that changed nothing

        const auto res = client().Delete(edit.c_str(), as(alice));
        QVERIFY(res);
        QCOMPARE(res->status, 204);
        QVERIFY(res->body.empty());
        QVERIFY(!res->has_header("Content-Type"));
        // Every link the entry gave is gone, and so is every file; the other photo stays whole.
        for (const auto& [rel, path] : photoLinks(links))
            QVERIFY2(status("GET", path) == 404, qPrintable(rel + " " + q(path)));
        QCOMPARE(filesOf(id), QStringList());
        QCOMPARE(status("DELETE", edit, alice), 404);
        viewAll(kept);
        QCOMPARE(filesOf(idOf(kept)).size(), 11);
    }

    void deletingAnAlbumDeletesItsPhotos() {
        const std::string tripId = service->addAlbum("alice", "Поездка");
        const std::string homeId = service->addAlbum("alice", "Дом");
        std::vector<std::map<QString, std::string>> trip;
        for (int i = 0; i < 3; ++i)
            trip.push_back(linksOf(upload("alice", alice, tripId, locatedJpeg())));
        const auto home = linksOf(upload("alice", alice, homeId, locatedJpeg()));
        for (const auto& links : trip)
            viewAll(links);
        viewAll(home);

        // The album's edit link as the feed gives it.
        const auto feed = client().Get("/api/users/alice/albums/");
        QVERIFY(feed && feed->status == 200);
        const std::string edit = albumPath("alice", tripId);
        QVERIFY(feed->body.find(edit + "\" rel=\"edit\"") != std::string::npos);

        QCOMPARE(status("DELETE", edit), 401);
        QCOMPARE(status("DELETE", edit, bob), 403);
        QCOMPARE(status("DELETE", "/api/users/alice/album/999999/", alice), 404);
        QCOMPARE(status("DELETE", "/api/users/alice/album/0" + tripId.substr(tripId.size() - 6) + "/", alice),
                 404);
        const std::string tripPage = service->albumPagePath(tripId);
        QCOMPARE(status("GET", tripPage), 200);
        QCOMPARE(status("DELETE", edit, alice), 204);

        for (const auto& links : trip) {
            for (const auto& [rel, path] : photoLinks(links))
                QVERIFY2(status("GET", path) == 404, qPrintable(rel + " " + q(path)));
            QCOMPARE(filesOf(idOf(links)), QStringList());
        }
        QCOMPARE(status("GET", edit), 404);
        QCOMPARE(status("GET", tripPage), 404);
        const auto after = client().Get("/api/users/alice/albums/");
        QVERIFY(after && after->status == 200);
        QVERIFY(after->body.find("Поездка") == std::string::npos);
        QVERIFY(after->body.find("Дом") != std::string::npos);
        // Nothing more can go into it; the other album is untouched.
        QCOMPARE(upload("alice", alice, tripId, locatedJpeg()), std::string());
        QCOMPARE(status("DELETE", edit, alice), 404);
        viewAll(home);
        QCOMPARE(filesOf(idOf(home)).size(), 11);
    }

    // The same from the owner's pages in a browser: their album with a delete button by each photo, a
    // rename, and the album's delete behind a confirmation page. Nobody else's session, form or page gets
    // there.
    void theOwnersPagesTakeThingsBack() {
        service->addAccount("carol", "carol's password");
        service->addAccount("dan", "dan's password");
        const std::string albumId = service->addAlbum("carol", "Отпуск");
        const std::string number = albumId.substr(albumId.size() - 6);
        const std::string carol = service->issueToken("carol");
        const auto first = linksOf(upload("carol", carol, albumId, locatedJpeg()));
        const auto second = linksOf(upload("carol", carol, albumId, locatedJpeg()));
        viewAll(first);
        const std::string session = signIn("carol", "carol%27s+password");
        const std::string other = signIn("dan", "dan%27s+password");
        QVERIFY(!session.empty() && !other.empty());
        const std::string albumPage = "/my/album/" + number + "/";

        const auto my = page("/my", session);
        QVERIFY(my && my->status == 200);
        QVERIFY(my->body.find("href=\"" + albumPage + "\"") != std::string::npos);
        const auto shown = page(albumPage, session);
        QVERIFY(shown && shown->status == 200);
        const std::string deleteFirst = "/my/photo/" + idOf(first) + "/delete";
        QVERIFY(shown->body.find("action=\"" + deleteFirst + "\"") != std::string::npos);
        QCOMPARE(page(albumPage, other)->status, 404); // not dan's
        QCOMPARE(page(albumPage, "")->status, 303);    // to the sign-in

        // Refused: another site's form, no session, a stale form token, another person's photo.
        QCOMPARE(post(albumPage, deleteFirst, session, {}, "http://evil.example")->status, 403);
        QCOMPARE(client()
                     .Post(deleteFirst.c_str(), {{"Cookie", session}}, "form_token=x",
                           "application/x-www-form-urlencoded")
                     ->status,
                 403);
        QCOMPARE(post("/my", deleteFirst, other)->status, 404);
        QCOMPARE(post("/my", deleteFirst, "")->status, 403);
        viewAll(first);

        const auto deleted = post(albumPage, deleteFirst, session);
        QVERIFY(deleted && deleted->status == 303);
        QCOMPARE(q(deleted->get_header_value("Location")), q(albumPage));
        for (const auto& [rel, path] : photoLinks(first))
            QVERIFY2(status("GET", path) == 404, qPrintable(rel + " " + q(path)));
        QCOMPARE(filesOf(idOf(first)), QStringList());
        viewAll(second);

        // A rename keeps whatever the owner typed, shown escaped; the program still finds the album by it.
        const std::string hostile = "Море \"<b>\" & ]";
        QCOMPARE(post(albumPage, albumPage + "rename", session,
                      "title=" + httplib::detail::encode_query_param(hostile))
                     ->status,
                 303);
        QCOMPARE(service->albumTitles("carol"), std::vector<std::string>{hostile});
        const auto renamed = page(albumPage, session);
        QVERIFY(renamed->body.find("<h1>Море &quot;&lt;b&gt;&quot; &amp; ]</h1>") != std::string::npos);
        QVERIFY(renamed->body.find("<b>") == std::string::npos);

        // The album's delete: a confirmation page first, then the form it holds.
        const auto confirm = page(albumPage + "delete", session);
        QVERIFY(confirm && confirm->status == 200);
        QVERIFY(confirm->body.find("Удалить альбом") != std::string::npos);
        QCOMPARE(post("/my", albumPage + "delete", other)->status, 404); // with his own form token
        const auto gone = post(albumPage + "delete", albumPage + "delete", session);
        QVERIFY(gone && gone->status == 303);
        QCOMPARE(q(gone->get_header_value("Location")), QString("/my"));
        QVERIFY(service->albumTitles("carol").empty());
        for (const auto& [rel, path] : photoLinks(second))
            QVERIFY2(status("GET", path) == 404, qPrintable(rel + " " + q(path)));
        QCOMPARE(filesOf(idOf(second)), QStringList());
        QCOMPARE(page(albumPage, session)->status, 404);
    }

    // The account page: a new password only with the current one, ending every sign-in and token, and
    // deleting the account with everything in it, only with the password and a tick.
    void theOwnerEndsSessionsAndDeletesTheAccount() {
        service->addAccount("carol", "carol's password");
        const std::string albumId = service->addAlbum("carol", "Отпуск");
        const auto photo = linksOf(upload("carol", service->issueToken("carol"), albumId, locatedJpeg()));
        viewAll(photo);
        std::string session = signIn("carol", "carol%27s+password");
        QVERIFY(!session.empty());
        const auto shown = page("/my/account", session);
        QVERIFY(shown && shown->status == 200);
        QCOMPARE(page("/my/account", "")->status, 303);

        const auto changed = [&](const std::string& fields) {
            return post("/my/account", "/my/account/password", session, fields)->status;
        };
        QCOMPARE(changed("password=wrong+one+1&new_password=a+new+password"), 403);
        QCOMPARE(changed("password=carol%27s+password&new_password=short"), 400);
        QCOMPARE(post("/my/account", "/my/account/password", session,
                      "password=carol%27s+password&new_password=a+new+password", "http://evil.example")
                     ->status,
                 403);
        QCOMPARE(changed("password=carol%27s+password&new_password=a+new+password"), 200);
        QCOMPARE(signIn("carol", "carol%27s+password"), std::string());
        QVERIFY(!signIn("carol", "a+new+password").empty());

        // Ending every sign-in also takes the programs' tokens.
        const std::string token = service->issueToken("carol");
        QCOMPARE(status("GET", "/api/me/", token), 200);
        const auto ended = post("/my/account", "/my/account/end-sessions", session);
        QVERIFY(ended && ended->status == 303);
        QVERIFY(ended->get_header_value("Set-Cookie").find("Max-Age=0") != std::string::npos);
        QCOMPARE(status("GET", "/api/me/", token), 401);
        QCOMPARE(page("/my/account", session)->status, 303);

        session = signIn("carol", "a+new+password");
        const auto deleted = [&](const std::string& fields) {
            return post("/my/account", "/my/account/delete", session, fields)->status;
        };
        QCOMPARE(deleted("password=a+new+password"), 400); // not ticked
        QCOMPARE(deleted("password=wrong+one+1&confirm=yes"), 403);
        viewAll(photo);
        QCOMPARE(deleted("password=a+new+password&confirm=yes"), 200);
        for (const auto& [rel, path] : photo)
            QVERIFY2(status("GET", path) == 404, qPrintable(rel + " " + q(path)));
        QCOMPARE(filesOf(idOf(photo)), QStringList());
        QCOMPARE(status("GET", "/api/users/carol/albums/"), 404);
        QCOMPARE(signIn("carol", "a+new+password"), std::string());
        QCOMPARE(status("GET", "/api/me/", alice), 200); // nobody else's account is touched
    }

    // A delete whose process died right after its record went: nothing is reachable, and the next start
    // takes the files that were left.
    void anInterruptedDeleteIsFinishedAtTheNextStart() {
        const std::string albumId = service->addAlbum("alice", "Отпуск");
        const auto gone = linksOf(upload("alice", alice, albumId, locatedJpeg()));
        const auto kept = linksOf(upload("alice", alice, albumId, locatedJpeg()));
        viewAll(gone);
        viewAll(kept);
        const std::string id = idOf(gone);
        service.reset();

        QVERIFY(photoservice::openSqliteStore(dataDir->filePath("veror.sqlite3").toStdString())
                    ->deletePhoto("alice", id));
        QCOMPARE(filesOf(id).size(), 11);
        // The copy a service that keeps metadata makes of a HEIC or AVIF, left the same way.
        QFile withMetadata(dataDir->filePath(q("public-originals/" + id + "-with-metadata")));
        QVERIFY(withMetadata.open(QIODevice::WriteOnly));
        withMetadata.close();

        startService();
        for (const auto& [rel, path] : photoLinks(gone))
            QVERIFY2(status("GET", path) == 404, qPrintable(rel + " " + q(path)));
        QCOMPARE(filesOf(id), QStringList());
        viewAll(kept);
        QCOMPARE(filesOf(idOf(kept)).size(), 11);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestPhotoRemoval)
#include "test_photo_removal.moc"
