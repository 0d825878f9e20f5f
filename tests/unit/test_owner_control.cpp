#include "image_fixtures.h"
#include "service_forms.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

using photoservice::TestService;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

bool contains(const httplib::Result& res, const std::string& text) {
    return res && res->body.find(text) != std::string::npos;
}

} // namespace

// What a stranger can reach on the host is what its owner gave out: photos and album pages have addresses
// nobody can count to, albums are unlisted until their owner makes them public, and the owner uploads
// from the browser and gets the untouched file back, all through the pages only they can use.
class TestOwnerControl : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dataDir;
    std::unique_ptr<TestService> service;
    std::string token; // alice's

    void startService(TestService::Options options = {}) {
        service.reset();
        options.dataDir = dataDir->path().toStdString();
        options.keepPhotoBytes = false;
        service = std::make_unique<TestService>(options);
        service->start();
        service->addAccount("alice", "alice's password");
        service->addAccount("bob", "bob's password");
        token = service->issueToken("alice");
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

    // Creates an album and uploads a photo into it as the program does; the album's number and the
    // photo's entry.
    std::pair<std::string, std::string> albumWithPhoto(const std::string& title, const std::string& bytes) {
        const auto album =
            client().Post("/api/users/alice/albums/", {{"Authorization", "OAuth " + token}},
                          "<entry xmlns=\"http://www.w3.org/2005/Atom\"><title>" + title + "</title></entry>",
                          "application/atom+xml");
        if (!album || album->status != 201)
            return {};
        const std::string location = album->get_header_value("Location");
        const std::string number = location.substr(location.size() - 7, 6);
        const httplib::MultipartFormDataItems items = {{"image", bytes, "a.jpg", "image/jpeg"}};
        const auto photo = client().Post(("/api/users/alice/album/" + number + "/photos/").c_str(),
                                         {{"Authorization", "OAuth " + token}}, items);
        return {number, photo && photo->status == 201 ? photo->body : std::string()};
    }

    std::string signIn(const std::string& login, const std::string& password) {
        httplib::Client c = client();
        return signInThroughForm(c, login, password);
    }
    httplib::Result page(const std::string& path, const std::string& session = {}) {
        return session.empty() ? client().Get(path.c_str())
                               : client().Get(path.c_str(), {{"Cookie", session}});
    }

    // The files posted from the album page's upload form, with the form token that page carries (or
    // another one), from this site or another.
    httplib::Result uploadFromPage(const std::string& number, const std::string& session,
                                   const httplib::MultipartFormDataItems& files, const std::string& from = {},
                                   const std::string& tokenInstead = {}) {
        const std::string albumPage = "/my/album/" + number + "/";
        const auto shown = page(albumPage, session);
        httplib::MultipartFormDataItems items = {
            {"form_token", tokenInstead.empty() && shown ? formToken(shown->body) : tokenInstead, "", ""}};
        items.insert(items.end(), files.begin(), files.end());
        return client().Post((albumPage + "upload").c_str(),
                             {{"Cookie", session}, {"Origin", from.empty() ? origin() : from}}, items);
    }

private Q_SLOTS:
    void init() {
        dataDir = std::make_unique<QTemporaryDir>();
        QVERIFY(dataDir->isValid());
        startService();
    }
    void cleanup() { service.reset(); }

    // A new album is unlisted: the feed anyone reads (as the program does, without a token) names it
    // and its number, but no page leads to it or counts its photos; its page opens only at its random
    // address. The owner makes it public on their album page, and unlisted again.
    void albumsAreUnlistedUntilTheOwnerSaysOtherwise() {
        const auto [number, entry] = albumWithPhoto("Отпуск", fixtures::encodedImage(80, 60, "jpeg"));
        QVERIFY(!entry.empty());
        const QString photoId =
            QRegularExpression("/users/alice/view/([^/]+)/\" rel=\"alternate\"").match(q(entry)).captured(1);
        QVERIFY2(QRegularExpression("^[a-z2-7]{16}$").match(photoId).hasMatch(), qPrintable(photoId));
        const std::string albumId = "urn:rivazu:veror:alice:album:" + number;
        const std::string pagePath = service->albumPagePath(albumId);
        const std::string pageId = pagePath.substr(pagePath.size() - 17, 16);
        QVERIFY2(QRegularExpression("^/users/alice/album/[a-z2-7]{16}/$").match(q(pagePath)).hasMatch(),
                 pagePath.c_str());
        const std::string photoPage = "/users/alice/view/" + photoId.toStdString() + "/";

        // Everything a stranger can open, and what each may or may not show of the album.
        const auto strangersView = [&](bool listed) {
            const auto feed = page("/api/users/alice/albums/");
            QVERIFY(feed && feed->status == 200);
            QVERIFY(contains(feed, "<title>Отпуск</title>") && contains(feed, albumId));
            QCOMPARE(contains(feed, pageId), listed);
            QCOMPARE(contains(feed, "<f:image-count value=\"1\"/>"), listed);
            const auto entryOfAlbum = page("/api/users/alice/album/" + number + "/");
            QVERIFY(entryOfAlbum && entryOfAlbum->status == 200);
            QCOMPARE(contains(entryOfAlbum, pageId), listed);
            const auto shownPhoto = page(photoPage);
            QVERIFY(shownPhoto && shownPhoto->status == 200);
            QCOMPARE(contains(shownPhoto, pageId), listed);
            const auto publicAlbums = page("/users/alice/albums/");
            QVERIFY(publicAlbums && publicAlbums->status == 200);
            QCOMPARE(contains(publicAlbums, pageId), listed);
            QCOMPARE(contains(publicAlbums, "Отпуск"), listed);
            // The album's number never opens its page; its random address always does.
            QCOMPARE(page("/users/alice/album/" + number + "/")->status, 404);
            const auto albumPage = page(pagePath);
            QVERIFY(albumPage && albumPage->status == 200);
            QVERIFY(contains(albumPage, photoPage));
        };
        strangersView(false);
        // The owner's view of the feed, with the token, has the page and the count.
        const auto ownersFeed =
            client().Get("/api/users/alice/albums/", {{"Authorization", "OAuth " + token}});
        QVERIFY(contains(ownersFeed, pageId) && contains(ownersFeed, "<f:image-count value=\"1\"/>"));
        const auto othersFeed = client().Get("/api/users/alice/albums/",
                                             {{"Authorization", "OAuth " + service->issueToken("bob")}});
        QVERIFY(othersFeed && othersFeed->status == 200 && !contains(othersFeed, pageId));

        const std::string session = signIn("alice", "alice%27s+password");
        QVERIFY(!session.empty());
        const std::string ownersPage = "/my/album/" + number + "/";
        const auto shown = page(ownersPage, session);
        QVERIFY(contains(shown, "href=\"" + pagePath + "\""));
        const auto setListed = [&](const std::string& value, const std::string& from) {
            const auto current = page(ownersPage, session);
            return client().Post((ownersPage + "visibility").c_str(), {{"Cookie", session}, {"Origin", from}},
                                 "listed=" + value + "&form_token=" + formToken(current->body),
                                 "application/x-www-form-urlencoded");
        };
        QCOMPARE(setListed("yes", "http://evil.example")->status, 403);
        QCOMPARE(setListed("maybe", origin())->status, 400);
        strangersView(false);
        QCOMPARE(setListed("yes", origin())->status, 303);
        strangersView(true);
        QCOMPARE(setListed("no", origin())->status, 303);
        strangersView(false);
    }

    // Several files from the album page's form, each taken or refused on its own with the API's checks;
    // the page says which. Only the owner's own page, with its form token, gets there.
    void theOwnerUploadsFromTheBrowser() {
        const auto [number, entry] = albumWithPhoto("Отпуск", fixtures::encodedImage(80, 60, "jpeg"));
        QVERIFY(!entry.empty());
        const std::string session = signIn("alice", "alice%27s+password");
        const std::string bobs = signIn("bob", "bob%27s+password");
        QVERIFY(!session.empty() && !bobs.empty());
        const auto shown = page("/my/album/" + number + "/", session);
        QVERIFY(contains(shown, "enctype=\"multipart/form-data\"") && contains(shown, "multiple"));

        const httplib::MultipartFormDataItems files = {
            {"photos", fixtures::encodedImage(120, 90, "jpeg"), "море.jpg", "image/jpeg"},
            {"photos", "not a picture at all", "notes.txt", "text/plain"},
            {"photos", fixtures::encodedImage(90, 120, "png"), "горы <1>.png", "image/png"},
        };
        const auto refusedWith = [&](const httplib::Result& res, int status) {
            return res && res->status == status && service->photos("alice", "Отпуск").size() == 1;
        };
        QVERIFY(refusedWith(uploadFromPage(number, session, files, "http://evil.example"), 403));
        QVERIFY(refusedWith(uploadFromPage(number, session, files, {}, "not-the-token"), 403));
        QVERIFY(refusedWith(uploadFromPage(number, bobs, files), 404)); // not bob's album
        const auto nobody = client().Post(("/my/album/" + number + "/upload").c_str(), files);
        QVERIFY(refusedWith(nobody, 303));
        QCOMPARE(QUrl::fromPercentEncoding(nobody->get_header_value("Location").c_str()),
                 "/signin?next=/my/album/" + q(number) + "/");
        // The token after the files: the files are not taken.
        httplib::MultipartFormDataItems tokenLast = files;
        tokenLast.push_back({"form_token", formToken(shown->body), "", ""});
        QVERIFY(refusedWith(client().Post(("/my/album/" + number + "/upload").c_str(),
                                          {{"Cookie", session}, {"Origin", origin()}}, tokenLast),
                            403));

        const auto res = uploadFromPage(number, session, files);
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        const auto photos = service->photos("alice", "Отпуск");
        QCOMPARE(photos.size(), std::size_t(3));
        QCOMPARE(q(photos[1].filename), QString("море.jpg"));
        QCOMPARE(q(photos[2].filename), QString("горы <1>.png"));
        for (std::size_t i = 1; i < 3; ++i) {
            QVERIFY2(contains(res, "/users/alice/view/" + photos[i].id + "/"), res->body.c_str());
            QCOMPARE(page("/get/alice/" + photos[i].id + "/S")->status, 200);
        }
        QVERIFY(contains(res, "горы &lt;1&gt;.png"));
        QVERIFY(contains(res, "notes.txt: это не изображение"));

        // Nothing chosen: the browser sends one empty file part.
        const auto empty = uploadFromPage(number, session, {{"photos", "", "", "application/octet-stream"}});
        QVERIFY(empty && empty->status == 400);
        QVERIFY(contains(empty, "Выберите хотя бы один файл."));
        QCOMPARE(service->photos("alice", "Отпуск").size(), std::size_t(3));
    }

    // The form is held to the account's quota as it arrives: what fits is kept, the file that would go
    // over is not.
    void aBrowserUploadStopsAtTheQuota() {
        const std::string big = fixtures::encodedImage(300, 200, "bmp"); // 180 KB: BMP is not compressed
        const std::string small = fixtures::encodedImage(40, 30, "jpeg");
        TestService::Options options;
        options.quotaBytes = 2 * small.size() + 4096; // room for the form's own lines, not for big.bmp
        service.reset();
        dataDir = std::make_unique<QTemporaryDir>();
        startService(options);
        const auto [number, entry] = albumWithPhoto("Отпуск", small);
        QVERIFY(!entry.empty());
        const std::string session = signIn("alice", "alice%27s+password");
        const auto res = uploadFromPage(
            number, session,
            {{"photos", small, "small.jpg", "image/jpeg"}, {"photos", big, "big.bmp", "image/bmp"}});
        QVERIFY(res);
        QVERIFY2(res->status == 200, res->body.c_str());
        QVERIFY2(contains(res, "big.bmp: не хватает места"), res->body.c_str());
        const auto photos = service->photos("alice", "Отпуск");
        QCOMPARE(photos.size(), std::size_t(2));
        QCOMPARE(q(photos[1].filename), QString("small.jpg"));
        QCOMPARE(QDir(dataDir->filePath("photos")).entryList({"*.part"}, QDir::Files), QStringList());
    }

    // A HEIC's public original is a JPEG made from it; the file as uploaded goes to its owner alone,
    // signed in, and is never kept in a shared cache.
    void onlyTheOwnerGetsTheUntouchedFile() {
        const std::string heic = fixtures::encodedImage(64, 48, "heic");
        const auto [number, entry] = albumWithPhoto("Отпуск", heic);
        QVERIFY(!entry.empty());
        const std::string id =
            QRegularExpression("/get/alice/([a-z2-7]+)/orig\"").match(q(entry)).captured(1).toStdString();
        QVERIFY(!id.empty());
        const auto original = page("/get/alice/" + id + "/orig");
        QVERIFY(original && original->status == 200);
        QCOMPARE(q(original->get_header_value("Content-Type")), QString("image/jpeg"));

        const std::string session = signIn("alice", "alice%27s+password");
        const std::string bobs = signIn("bob", "bob%27s+password");
        const std::string filePath = "/my/photo/" + id + "/file";
        QVERIFY(contains(page("/my/album/" + number + "/", session), "href=\"" + filePath + "\""));
        const auto own = page(filePath, session);
        QVERIFY(own && own->status == 200);
        QVERIFY(own->body == heic);
        QCOMPARE(q(own->get_header_value("Content-Type")), QString("image/heic"));
        QVERIFY(q(own->get_header_value("Cache-Control")).contains("private"));
        QCOMPARE(page(filePath, bobs)->status, 404);
        const auto nobody = page(filePath);
        QVERIFY(nobody && nobody->status == 303 && nobody->body != heic);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestOwnerControl)
#include "test_owner_control.moc"
