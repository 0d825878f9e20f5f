#include "image_fixtures.h"
#include "test_service.h"
#include "postgres_cluster.h"
#include "store.h"
#include "test_outcome.h"

#include <httplib.h>

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <set>
#include <thread>

using namespace photoservice;

// The same checks run on both backends of the photo service's store: SQLite in a file and PostgreSQL in a
// throwaway cluster that this test starts.
class TestPhotoStore : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<kvorbel::test::PostgresCluster> cluster;
    int files = 0;

    // A new, empty place for records of the backend of the current row; its second opening for another
    // store sharing it (as a second process would) comes from reopen().
    std::string location;

    std::unique_ptr<Store> open() {
        QFETCH_GLOBAL(QString, backend);
        if (backend == "sqlite") {
            if (location.empty())
                location = dir.filePath(QString("records%1.sqlite3").arg(++files)).toStdString();
            return openSqliteStore(location);
        }
        if (location.empty())
            location = cluster->freshDatabase();
        return openPostgresStore(location);
    }

private Q_SLOTS:
    void initTestCase_data() {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

    void initTestCase() {
        QVERIFY(dir.isValid());
        cluster = std::make_unique<kvorbel::test::PostgresCluster>();
        if (cluster->installed() && !cluster->running())
            QFAIL(qPrintable("the PostgreSQL cluster did not start: " + cluster->why()));
    }

    void init() {
        location.clear();
        QFETCH_GLOBAL(QString, backend);
        if (backend == "postgresql" && !cluster->installed())
            KVORBEL_SKIP("PostgreSQL backend not tested: " + cluster->why());
    }

    void accountsTokensAndSessions() {
        auto store = open();
        QVERIFY(store->addAccount("dave", "hash-1", 100));
        QVERIFY(!store->addAccount("dave", "hash-2", 100));
        QCOMPARE(store->passwordHash("dave"), std::optional<std::string>("hash-1"));
        QCOMPARE(store->passwordHash("erin"), std::nullopt);
        QVERIFY(!store->setFirstPassword("dave", "hash-3")); // it has one
        QVERIFY(!store->setFirstPassword("erin", "hash-3")); // no such account

        store->addToken("erin", "token-hash-1", "client", 200); // makes the account, without a password
        QCOMPARE(store->passwordHash("erin"), std::optional<std::string>(""));
        QVERIFY(store->setFirstPassword("erin", "hash-4"));
        store->addToken("erin", "token-hash-2", "", 300);
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addToken("dave", "token-hash-2", "", 300)); // not twice
        QCOMPARE(store->tokenOwner("token-hash-1"), std::optional<std::string>("erin"));
        const auto tokens = store->tokens("erin");
        QCOMPARE(tokens.size(), std::size_t(2));
        QCOMPARE(tokens[0].clientId, std::string("client"));
        QCOMPARE(tokens[0].created, std::int64_t(200));
        QVERIFY(!store->revokeToken("dave", tokens[0].id)); // only its owner revokes it
        QVERIFY(store->revokeToken("erin", tokens[0].id));
        QCOMPARE(store->tokenOwner("token-hash-1"), std::nullopt);
        QCOMPARE(store->tokenOwner("token-hash-2"), std::optional<std::string>("erin"));

        store->addSession("session-hash", "dave", 1000);
        QCOMPARE(store->sessionOwner("session-hash", 999), std::optional<std::string>("dave"));
        QCOMPARE(store->sessionOwner("session-hash", 1000), std::nullopt); // expired
        store->removeSession("session-hash");
        QCOMPARE(store->sessionOwner("session-hash", 0), std::nullopt);
    }

    void albumsAndPhotos() {
        auto store = open();
        const std::string hostile = "'); DROP TABLE albums; -- \"«Лето»\"";
        const AlbumRecord first = store->addAlbum("dave", hostile, "summary", 10);
        const AlbumRecord second = store->addAlbum("erin", "Second", "", 20);
        const AlbumRecord third = store->addAlbum("dave", "Third", "", 30);
        QCOMPARE(first.number, std::string("100001"));
        QCOMPARE(second.number, std::string("100002"));
        QCOMPARE(third.number, std::string("100003"));
        const auto albums = store->albums("dave");
        QCOMPARE(albums.size(), std::size_t(2));
        QCOMPARE(albums[0].title, hostile);
        QCOMPARE(albums[0].summary, std::string("summary"));
        QCOMPARE(albums[1].number, std::string("100003"));
        QVERIFY(store->album("erin", "100001") == std::nullopt); // another's album
        QVERIFY(store->album("dave", "x") == std::nullopt);

        PhotoRecord photo;
        photo.login = "dave";
        photo.albumNumber = first.number;
        photo.photo.id = store->reservePhotoId();
        photo.photo.filename = "a b.jpg";
        photo.photo.contentType = "image/jpeg";
        photo.photo.partHeaders = "Content-Disposition: form-data; name=\"image\"";
        photo.photo.bytes = std::string("\xff\xd8\0\x01'\\x00", 8); // every byte must come back
        photo.photo.size = photo.photo.bytes.size();
        photo.created = 40;
        QVERIFY(store->addPhoto(photo));
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addPhoto(photo)); // the same id twice

        PhotoRecord misplaced = photo;
        misplaced.photo.id = store->reservePhotoId();
        QVERIFY(misplaced.photo.id != photo.photo.id);
        misplaced.albumNumber = second.number; // erin's album, claimed for dave
        QVERIFY(!store->addPhoto(misplaced));
        misplaced.albumNumber = "999999";
        QVERIFY(!store->addPhoto(misplaced));
        QVERIFY(!store->photoExists(misplaced.photo.id));

        const auto stored = store->photo("dave", photo.photo.id);
        QVERIFY(stored);
        QCOMPARE(stored->photo.bytes, photo.photo.bytes);
        QCOMPARE(stored->photo.partHeaders, photo.photo.partHeaders);
        QCOMPARE(stored->albumNumber, first.number);
        QCOMPARE(stored->created, std::int64_t(40));
        QVERIFY(!store->photo("erin", photo.photo.id));
        QCOMPARE(store->albumPhotos("dave", first.number).size(), std::size_t(1));
        QCOMPARE(store->album("dave", first.number)->photoCount, std::int64_t(1));
        QVERIFY(store->photoExists(photo.photo.id));
    }

    // Two stores on the same records stand for two service processes; each takes several threads.
    void concurrentWritersGetDistinctNumbers() {
        auto one = open();
        auto two = open();
        std::vector<std::thread> threads;
        std::vector<std::vector<std::string>> numbers(4);
        std::atomic<int> failures = 0;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                Store& store = t % 2 ? *one : *two;
                try {
                    for (int i = 0; i < 20; ++i) {
                        numbers[t].push_back(store.addAlbum("dave", "A", "", i).number);
                        numbers[t].push_back(store.reservePhotoId());
                    }
                } catch (const StoreError& e) {
                    qWarning("%s", e.what());
                    ++failures;
                }
            });
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        std::set<std::string> distinct;
        for (const auto& list : numbers)
            distinct.insert(list.begin(), list.end());
        QCOMPARE(distinct.size(), std::size_t(160));
        QCOMPARE(one->albums("dave").size(), std::size_t(80));
    }

    void reopeningKeepsRecordsAndSchema() {
        {
            auto store = open();
            QCOMPARE(store->schemaVersion(), 1);
            store->addAlbum("dave", "Kept", "", 1);
        }
        auto again = open();
        QCOMPARE(again->schemaVersion(), 1);
        QCOMPARE(again->albums("dave").at(0).title, std::string("Kept"));
        QCOMPARE(again->addAlbum("dave", "Next", "", 2).number, std::string("100002"));
    }

    void importIsAllOrNothingAndOnce() {
        auto store = open();
        Snapshot snapshot;
        snapshot.digest = "digest-1";
        snapshot.logins = {"olga"};
        snapshot.tokenHashes = {{"olga", "old-token-hash"}};
        snapshot.albums = {AlbumRecord{"olga", "100007", "Лето", "", 5, 0}};
        PhotoRecord photo;
        photo.login = "olga";
        photo.albumNumber = "100008"; // no such album: the whole import fails
        photo.photo.id = "1000009";
        snapshot.photos = {photo};
        snapshot.nextAlbum = 100008;
        snapshot.nextPhoto = 1000010;
        QVERIFY_THROWS_EXCEPTION(StoreError, store->import(snapshot));
        QVERIFY(!store->accountExists("olga"));
        QCOMPARE(store->tokenOwner("old-token-hash"), std::nullopt);

        snapshot.photos[0].albumNumber = "100007";
        QVERIFY(store->import(snapshot));
        QVERIFY(!store->import(snapshot)); // the same file again
        QCOMPARE(store->tokenOwner("old-token-hash"), std::optional<std::string>("olga"));
        QCOMPARE(store->albumPhotos("olga", "100007").size(), std::size_t(1));
        QCOMPARE(store->addAlbum("olga", "Next", "", 6).number, std::string("100008"));
        QCOMPARE(store->reservePhotoId(), std::string("1000010"));
    }

    // Two services on one database and one photo folder serve each other's albums and photos: on one
    // machine with SQLite, on several with PostgreSQL.
    void servicesShareOneDatabaseAndFolder() {
        QFETCH_GLOBAL(QString, backend);
        QTemporaryDir photos;
        QVERIFY(photos.isValid());
        TestService::Options options;
        options.dataDir = photos.path().toStdString(); // SQLite keeps its database file there too
        if (backend == "postgresql")
            options.database = cluster->freshDatabase();
        options.keepPhotoBytes = false;
        TestService first(options);
        TestService second(options);
        first.start();
        second.start();
        const std::string token = first.createAccount("dave");
        const std::string albumId = second.addAlbum("dave", "Shared");
        httplib::Client c1("127.0.0.1", first.port());
        httplib::Client c2("127.0.0.1", second.port());
        const httplib::Headers auth = {{"Authorization", "OAuth " + token}};
        const std::string jpeg = fixtures::encodedImage(6, 4, "jpeg");
        httplib::MultipartFormDataItems items = {{"image", jpeg, "s.jpg", "image/jpeg"}};
        auto uploaded =
            c2.Post(("/api/users/dave/album/" + albumId.substr(albumId.size() - 6) + "/photos/").c_str(),
                    auth, items);
        QVERIFY(uploaded);
        QCOMPARE(uploaded->status, 201);
        const auto photos1 = first.albumPhotos(albumId);
        QCOMPARE(photos1.size(), std::size_t(1));
        auto image = c1.Get(("/get/dave/" + photos1[0].id + "/orig").c_str());
        QVERIFY(image);
        QCOMPARE(image->body, jpeg);
        auto feed = c1.Get("/api/users/dave/albums/");
        QVERIFY(feed);
        QVERIFY(feed->body.find("<title>Shared</title>") != std::string::npos);
    }
};

KVORBEL_TEST_MAIN(TestPhotoStore)
#include "test_photo_store.moc"
