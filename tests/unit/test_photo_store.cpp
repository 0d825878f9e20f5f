/*
 * Checks the store through its public calls, running every test slot once per backend row. The
 * path to the current records lives in `location`: init() empties it, and the first open() or
 * runDirectly() of a test fills it, so later calls in that test reach the same records. Migration
 * tests therefore lay down the old schema first and call open() afterwards, which is when the
 * store brings it up to date. The last test leaves these helpers aside and drives two whole
 * services over HTTP on shared storage.
 */
#include "image_fixtures.h"
#include "postgres_cluster.h"
#include "store.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <memory>
#include <set>
#include <thread>

using namespace photoservice;

// The same checks run on both backends of the photo service's store: SQLite in a file and PostgreSQL in a
// throwaway cluster that this test starts.
class TestPhotoStore : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Built in initTestCase() rather than with the object, and used only by the postgresql row. It
    // stays up for the whole run; tests are kept apart by taking a fresh database from it, not by
    // restarting it.
    std::unique_ptr<kvorbel::test::PostgresCluster> cluster;
    // Number of SQLite files named so far, raised before use, so the first is records1.sqlite3. It
    // is never reset between tests: the directory outlives each of them, and a repeated number
    // would open a former test's records.
    int files = 0;

    // A new, empty place for records of the backend of the current row; its second opening for another
    // store sharing it (as a second process would) comes from reopen().
    std::string location;

    // The first call in a test chooses the place and each later one reuses it, so two calls give
    // two independent stores on the same records. The caller owns the result. A StoreError raised
    // while opening passes through to the test, which olderLoginsDifferingInCaseAreNamed() counts
    // on.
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

    // Runs statements on the records of the current row behind the store's back, as an older version of
    // the service or another program would; "" when they ran, else the database's complaint.
    std::string runDirectly(const std::string& sql) {
        QFETCH_GLOBAL(QString, backend);
        if (backend == "sqlite") {
            // Chooses the place by the same rule as open(). When this runs first in a test, the
            // file it creates is the one the store later finds, which is how the older schemas get
            // under a store.
            if (location.empty())
                location = dir.filePath(QString("records%1.sqlite3").arg(++files)).toStdString();
            sqlite3* db = nullptr;
            std::string complaint;
            // sqlite3_exec() allocates this text when it has a message to give. It may stay null
            // even on failure, hence the fixed word "failed" below: an empty result would read as
            // success.
            char* error = nullptr;
            // sqlite3_exec() takes several statements separated by semicolons and stops at the
            // first that fails; those before it stay in effect unless the SQL opens a transaction
            // itself. The message is copied into `complaint` before the handle it belongs to is
            // closed.
            if (sqlite3_open(location.c_str(), &db) != SQLITE_OK)
                complaint = sqlite3_errmsg(db);
            else if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
                complaint = error ? error : "failed";
            // Both calls accept null, so one exit serves every outcome. The handle needs closing
            // even after a failed sqlite3_open(), which usually still hands one out.
            sqlite3_free(error);
            sqlite3_close(db);
            return complaint;
        }
        if (location.empty())
            location = cluster->freshDatabase();
        kvorbel::test::PostgresSession session(location);
        return session.run(sql) ? std::string() : session.error();
    }

    // The records as the first released schema left them, with what the test puts in them.
    std::string makeFirstSchema(const std::string& rows) {
        QFETCH_GLOBAL(QString, backend);
        // The column type for raw bytes is the one place where the two databases need different
        // words here; the rest of the schema is accepted by both as it stands.
        const std::string blob = backend == "sqlite" ? "BLOB" : "BYTEA";
        // Version 1 is recorded as applied, so the store takes these tables for an old database
        // and not an empty one. An album's number alone is the primary key here, so two accounts
        // cannot both have 100001, and photos point at that number without a login. The caller's
        // rows come last because they need the tables, and must themselves be ordered with
        // accounts before tokens and albums, and albums before photos, for the references to hold.
        return runDirectly(
            "CREATE TABLE schema_versions (version BIGINT PRIMARY KEY, applied BIGINT NOT NULL);"
            "INSERT INTO schema_versions VALUES (1, 0);"
            "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL);"
            "CREATE TABLE accounts (login TEXT PRIMARY KEY, password_hash TEXT NOT NULL, created BIGINT NOT "
            "NULL);"
            "CREATE TABLE tokens (id BIGINT PRIMARY KEY, hash TEXT NOT NULL UNIQUE, login TEXT NOT NULL "
            "REFERENCES accounts (login), client_id TEXT NOT NULL, created BIGINT NOT NULL);"
            "CREATE INDEX tokens_login ON tokens (login);"
            "CREATE TABLE sessions (hash TEXT PRIMARY KEY, login TEXT NOT NULL REFERENCES accounts (login), "
            "expires BIGINT NOT NULL);"
            "CREATE TABLE albums (number BIGINT PRIMARY KEY, login TEXT NOT NULL REFERENCES accounts "
            "(login), "
            "title TEXT NOT NULL, summary TEXT NOT NULL, created BIGINT NOT NULL);"
            "CREATE INDEX albums_login ON albums (login, number);"
            "CREATE TABLE photos (id BIGINT PRIMARY KEY, album BIGINT NOT NULL REFERENCES albums (number), "
            "filename TEXT NOT NULL, content_type TEXT NOT NULL, part_headers TEXT NOT NULL, size BIGINT NOT "
            "NULL, created BIGINT NOT NULL, bytes " +
            blob +
            ");"
            "CREATE INDEX photos_album ON photos (album, id);"
            "CREATE TABLE imported_files (digest TEXT PRIMARY KEY, imported BIGINT NOT NULL);" +
            rows);
    }

    // Fills in a size but leaves the bytes empty. The store's totals follow the stated size, so a
    // test can add a photo of several GiB without allocating it.
    static PhotoRecord photoIn(const std::string& login, const std::string& album, const std::string& id,
                               std::size_t size) {
        PhotoRecord p;
        p.login = login;
        p.albumNumber = album;
        p.photo.id = id;
        p.photo.filename = "p.jpg";
        p.photo.contentType = "image/jpeg";
        p.photo.size = size;
        return p;
    }

private Q_SLOTS:
    // Global rows: Qt runs every test slot once for each, and QFETCH_GLOBAL reads the current one.
    // A slot with rows of its own is multiplied by them, so the four spellings of
    // loginsAreUniqueRegardlessOfCase() make eight runs.
    void initTestCase_data() {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }

    // Runs once, before any backend row is current, so it must not fetch the backend. A missing
    // PostgreSQL is accepted here and left to init(); one that is installed but did not start
    // fails the run, so a broken setup does not pass for an absent one.
    void initTestCase() {
        QVERIFY(dir.isValid());
        cluster = std::make_unique<kvorbel::test::PostgresCluster>();
        if (cluster->installed() && !cluster->running())
            QFAIL(qPrintable("the PostgreSQL cluster did not start: " + cluster->why()));
    }

    // Runs before every row of every test. Clearing the location is what gives each one empty
    // records; without it a test would go on with the accounts and album numbers of the one
    // before. Without PostgreSQL only its own rows drop out, and the SQLite rows still run.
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
        // Three answers have to be told apart: no value for an unknown login, an empty string for
        // an account without a password, and the hash otherwise.
        QCOMPARE(store->passwordHash("erin"), std::nullopt);
        QVERIFY(!store->setFirstPassword("dave", "hash-3")); // it has one
        QVERIFY(!store->setFirstPassword("erin", "hash-3")); // no such account

        store->addToken("erin", "token-hash-1", "client", 200); // makes the account, without a password
        QCOMPARE(store->passwordHash("erin"), std::optional<std::string>(""));
        QVERIFY(store->setFirstPassword("erin", "hash-4"));
        store->addToken("erin", "token-hash-2", "", 300);
        // A token hash is unique across all accounts, not within one: erin holds this one, so dave
        // is refused. Unlike a login already taken, which gives false, this is reported by an
        // exception.
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addToken("dave", "token-hash-2", "", 300)); // not twice
        QCOMPARE(store->tokenOwner("token-hash-1"), std::optional<std::string>("erin"));
        const auto tokens = store->tokens("erin");
        QCOMPARE(tokens.size(), std::size_t(2));
        QCOMPARE(tokens[0].clientId, std::string("client"));
        QCOMPARE(tokens[0].created, std::int64_t(200));
        // The id alone is not enough to revoke: the login must match too. The refused call must
        // leave the token in place, since the next line revokes it with the same id.
        QVERIFY(!store->revokeToken("dave", tokens[0].id)); // only its owner revokes it
        QVERIFY(store->revokeToken("erin", tokens[0].id));
        QCOMPARE(store->tokenOwner("token-hash-1"), std::nullopt);
        QCOMPARE(store->tokenOwner("token-hash-2"), std::optional<std::string>("erin"));

        store->addSession("session-hash", "dave", 1000);
        // The expiry moment itself no longer counts: a session that expires at 1000 is good at 999
        // and gone at 1000.
        QCOMPARE(store->sessionOwner("session-hash", 999), std::optional<std::string>("dave"));
        QCOMPARE(store->sessionOwner("session-hash", 1000), std::nullopt); // expired
        store->removeSession("session-hash");
        // Asked at time 0, long before the expiry of 1000, so only the removal can explain the
        // missing owner.
        QCOMPARE(store->sessionOwner("session-hash", 0), std::nullopt);
    }

    void albumsAndPhotos() {
        auto store = open();
        // The quote and parenthesis would end a string literal and start a new statement if the
        // title were pasted into SQL. It has to be stored as plain data and come back unchanged,
        // with the double quotes and the non-ASCII letters.
        const std::string hostile = "'); DROP TABLE albums; -- \"«Лето»\"";
        // Neither login was added as an account beforehand; addAlbum() takes them all the same.
        // The calls alternate between the two so that a counter shared by all accounts would show,
        // giving erin 100002 instead of 100001.
        const AlbumRecord first = store->addAlbum("dave", hostile, "summary", 10);
        const AlbumRecord second = store->addAlbum("erin", "Second", "", 20);
        const AlbumRecord third = store->addAlbum("dave", "Third", "", 30);
        const AlbumRecord fourth = store->addAlbum("erin", "Fourth", "", 40);
        // Each account counts its own albums.
        QCOMPARE(first.number, std::string("100001"));
        QCOMPARE(second.number, std::string("100001"));
        QCOMPARE(third.number, std::string("100002"));
        QCOMPARE(fourth.number, std::string("100002"));
        const auto albums = store->albums("dave");
        QCOMPARE(albums.size(), std::size_t(2));
        QCOMPARE(albums[0].title, hostile);
        QCOMPARE(albums[0].summary, std::string("summary"));
        QCOMPARE(albums[1].number, std::string("100002"));
        QCOMPARE(albums[1].title, std::string("Third"));
        QCOMPARE(store->album("erin", "100001")->title, std::string("Second")); // the same number, erin's
        QCOMPARE(store->album("erin", "100002")->title, std::string("Fourth"));
        QVERIFY(store->album("erin", "100003") == std::nullopt);
        // Text that is not a number is answered like an unknown album, with no value and no
        // exception, so callers can pass on what came in an address.
        QVERIFY(store->album("dave", "x") == std::nullopt);

        PhotoRecord photo;
        photo.login = "dave";
        photo.albumNumber = first.number;
        photo.photo.id = store->reservePhotoId();
        photo.photo.filename = "a b.jpg";
        photo.photo.contentType = "image/jpeg";
        photo.photo.partHeaders = "Content-Disposition: form-data; name=\"image\"";
        // The length is given because the third byte is zero: built from the literal alone, the
        // string would end after two bytes. The quote and the backslash are there because they
        // mean something in SQL text or in escaped binary data.
        photo.photo.bytes = std::string("\xff\xd8\0\x01'\\x00", 8); // every byte must come back
        photo.photo.size = photo.photo.bytes.size();
        photo.created = 40;
        // addPhoto() has two ways to refuse: false when the login has no album of that number, an
        // exception when the id is already in use.
        QVERIFY(store->addPhoto(photo));
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addPhoto(photo)); // the same id twice

        // Copies the stored photo and changes its place step by step. Album 100001 exists for both
        // logins, so the pair of login and number decides where the photo lands; the number alone
        // would be ambiguous.
        PhotoRecord misplaced = photo;
        misplaced.photo.id = store->reservePhotoId();
        QVERIFY(misplaced.photo.id != photo.photo.id);
        misplaced.login = "erin"; // the same number under erin's login is erin's own album
        QVERIFY(store->addPhoto(misplaced));
        QCOMPARE(store->photo("erin", misplaced.photo.id)->albumNumber, second.number);
        QVERIFY(!store->photo("dave", misplaced.photo.id));
        misplaced.login = "dave";
        // A new id is needed because the previous one now belongs to erin's photo. Reusing it
        // would mix a taken id with a missing album, and the false expected below would no longer
        // speak for the album alone.
        misplaced.photo.id = store->reservePhotoId();
        misplaced.albumNumber = "100003"; // dave has no such album
        QVERIFY(!store->addPhoto(misplaced));
        misplaced.albumNumber = "999999";
        QVERIFY(!store->addPhoto(misplaced));
        // The id was reserved and then offered twice in vain. Reserving does not make a photo
        // exist, and a refused addPhoto() leaves no trace under the id.
        QVERIFY(!store->photoExists(misplaced.photo.id));

        const auto stored = store->photo("dave", photo.photo.id);
        QVERIFY(stored);
        QCOMPARE(stored->photo.bytes, photo.photo.bytes);
        QCOMPARE(stored->photo.partHeaders, photo.photo.partHeaders);
        QCOMPARE(stored->albumNumber, first.number);
        QCOMPARE(stored->created, std::int64_t(40));
        QVERIFY(!store->photo("erin", photo.photo.id));
        // Both albums are numbered 100001 and hold one photo each. Counting by number without the
        // login would give 2 for either.
        QCOMPARE(store->albumPhotos("dave", first.number).size(), std::size_t(1));
        QCOMPARE(store->album("dave", first.number)->photoCount, std::int64_t(1));
        QCOMPARE(store->albumPhotos("erin", second.number).size(), std::size_t(1));
        QCOMPARE(store->album("erin", second.number)->photoCount, std::int64_t(1));
        QCOMPARE(store->album("dave", third.number)->photoCount, std::int64_t(0));
        QVERIFY(store->photoExists(photo.photo.id));
    }

    // Only the owner's own photo or album goes; an album takes its photos along and gives their ids back.
    void deletingPhotosAndAlbums() {
        auto store = open();
        const AlbumRecord trip = store->addAlbum("dave", "Trip", "", 10);
        const AlbumRecord home = store->addAlbum("dave", "Home", "", 11);
        const AlbumRecord erins = store->addAlbum("erin", "Erin's", "", 12); // the same number as trip
        QCOMPARE(erins.number, trip.number);
        // Returns the new photo's id, or an empty string when the album is not there. The last
        // check of this test reads that empty string as the refusal of an upload.
        const auto add = [&](const std::string& login, const std::string& album) {
            const std::string id = store->reservePhotoId();
            if (!store->addPhoto(photoIn(login, album, id, 100)))
                return std::string();
            return id;
        };
        const std::string a = add("dave", trip.number), b = add("dave", trip.number);
        const std::string c = add("dave", home.number), e = add("erin", erins.number);
        QVERIFY(!a.empty() && !b.empty() && !c.empty() && !e.empty());

        // The first two ids exist but belong to the other account, the third is no id at all. All
        // get the same false, so an owner learns nothing about someone else's photo from the
        // answer.
        QVERIFY(!store->deletePhoto("erin", a)); // not hers
        QVERIFY(!store->deletePhoto("dave", e));
        QVERIFY(!store->deletePhoto("dave", "x"));
        QVERIFY(store->deletePhoto("dave", c));
        QVERIFY(!store->deletePhoto("dave", c)); // gone already
        QVERIFY(!store->photoExists(c));
        QCOMPARE(store->album("dave", home.number)->photoCount, std::int64_t(0));
        // Dave had three photos of 100 bytes; with c deleted, a and b remain, which makes 200. The
        // total goes down with a deletion at once.
        QCOMPARE(store->storedBytes("dave"), std::uint64_t(200));

        // No value means there was no such album. An album that was deleted but held no photos
        // gives an empty list instead, as dave's home album does further down, so the two must not
        // be treated alike.
        QCOMPARE(store->deleteAlbum("dave", "100009"), std::nullopt);
        QCOMPARE(store->deleteAlbum("dave", "x"), std::nullopt);
        const auto removed = store->deleteAlbum("dave", trip.number);
        QVERIFY(removed);
        // Compared as sets because the order in which the ids come back is not part of what is
        // checked.
        QCOMPARE(std::set<std::string>(removed->begin(), removed->end()), (std::set<std::string>{a, b}));
        QVERIFY(!store->album("dave", trip.number));
        QVERIFY(!store->photoExists(a) && !store->photoExists(b));
        QCOMPARE(store->deleteAlbum("dave", trip.number), std::nullopt);
        // Erin's album of the same number and its photo stay; dave's emptied album stays.
        QVERIFY(store->album("erin", erins.number));
        QVERIFY(store->photoExists(e));
        QVERIFY(store->album("dave", home.number));
        QCOMPARE(store->deleteAlbum("dave", home.number), std::make_optional(std::vector<std::string>()));
        // A later album never takes a deleted album's number, so an old link never opens a new album.
        QCOMPARE(store->addAlbum("dave", "Later", "", 13).number, std::string("100003"));
        // An upload into a deleted album finds no album.
        QVERIFY(add("dave", trip.number).empty());
    }

    // Two stores on the same records stand for two service processes; each takes several threads.
    void concurrentWritersGetDistinctNumbers() {
        auto one = open();
        auto two = open();
        std::vector<std::thread> threads;
        // Sized before the threads start, and each thread appends only to its own list, so the
        // lists need no lock. Growing the outer vector while threads run would move the lists away
        // under them.
        std::vector<std::vector<std::string>> numbers(4);
        std::atomic<int> failures = 0;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Threads 1 and 3 use one store, 0 and 2 the other. That covers both kinds of
                // contention at once: two threads within a store, and two stores on the same
                // records.
                Store& store = t % 2 ? *one : *two;
                // An exception that leaves a thread's function ends the whole process, so a
                // StoreError is caught here and counted. The count is compared on the main thread
                // after the joins.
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
        // Joined before any check: a failing QCOMPARE returns from the test, and destroying a
        // thread that is still joinable would terminate the program. It also makes the lists
        // complete before they are read.
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        std::set<std::string> distinct;
        for (const auto& list : numbers)
            distinct.insert(list.begin(), list.end());
        // Four threads times 20 rounds times two values makes 160. Album numbers have six digits
        // and new photo ids 16 characters, so the two kinds cannot coincide, and a smaller set
        // means that a number was handed out twice.
        QCOMPARE(distinct.size(), std::size_t(160));
        // All 80 albums, four threads times 20, are visible through one store although half of
        // them were written through the other.
        QCOMPARE(one->albums("dave").size(), std::size_t(80));
    }

    // The inner block destroys the first store before the second opens, so whatever the second one
    // knows was read from the database. The number 100002 at the end shows that the album counter
    // is stored too and does not start over.
    void reopeningKeepsRecordsAndSchema() {
        {
            auto store = open();
            QCOMPARE(store->schemaVersion(), 3);
            store->addAlbum("dave", "Kept", "", 1);
        }
        auto again = open();
        QCOMPARE(again->schemaVersion(), 3);
        QCOMPARE(again->albums("dave").at(0).title, std::string("Kept"));
        QCOMPARE(again->addAlbum("dave", "Next", "", 2).number, std::string("100002"));
    }

    // A database of the first schema, where one counter numbered the albums of every account and has
    // reached its end, takes the per-account numbers: the albums keep theirs, each account goes on after
    // its own highest, and the account that used up its numbers stops no one else.
    void olderRecordsMigrate() {
        // The shared album counter stands at 999999, the last number of six digits, and dave owns
        // that album. Under the old numbering nobody could add another. The photos have sizes but
        // NULL bytes, which the old table allows.
        const std::string made = makeFirstSchema(
            "INSERT INTO counters VALUES ('album', 999999), ('photo', 1000002), ('token', 1);"
            "INSERT INTO accounts VALUES ('dave', 'hash-d', 1), ('erin', '', 2);"
            "INSERT INTO tokens VALUES (1, 'token-hash', 'erin', 'client', 3);"
            "INSERT INTO albums VALUES (100001, 'dave', 'D1', '', 4), (100002, 'erin', 'E1', '', 5),"
            "  (999999, 'dave', 'Last', '', 6);"
            "INSERT INTO photos VALUES (1000001, 100002, 'e.jpg', 'image/jpeg', '', 10, 7, NULL),"
            "  (1000002, 999999, 'd.jpg', 'image/jpeg', '', 5, 8, NULL);");
        QVERIFY2(made.empty(), made.c_str());
        // The migration happens inside this call, since the location already points at the tables
        // made above. Everything below reads its result.
        auto store = open();
        QCOMPARE(store->schemaVersion(), 3);
        const auto dave = store->albums("dave");
        QCOMPARE(dave.size(), std::size_t(2));
        QCOMPARE(dave[0].number, std::string("100001"));
        QCOMPARE(dave[1].number, std::string("999999"));
        QCOMPARE(dave[1].photoCount, std::int64_t(1));
        QCOMPARE(store->photo("erin", "1000001")->albumNumber, std::string("100002"));
        QCOMPARE(store->albumPhotos("dave", "999999").at(0).id, std::string("1000002"));
        QCOMPARE(store->tokenOwner("token-hash"), std::optional<std::string>("erin"));
        QCOMPARE(store->passwordHash("dave"), std::optional<std::string>("hash-d"));

        // Erin's highest number was 100002, so hers goes on with 100003. Dave's highest is 999999
        // and there is no six-digit number after it, so his next album is refused with an
        // exception, while frank, who had none, starts at 100001.
        QCOMPARE(store->addAlbum("erin", "E2", "", 9).number, std::string("100003"));
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addAlbum("dave", "Too many", "", 9));
        QCOMPARE(store->albums("dave").size(), std::size_t(2)); // the refused album left nothing
        QCOMPARE(store->addAlbum("erin", "E3", "", 9).number, std::string("100004"));
        QCOMPARE(store->addAlbum("frank", "F1", "", 9).number, std::string("100001"));
        // The albums and photos that were out there keep their addresses, and their albums stay public;
        // what comes after them gets random ones and starts unlisted.
        QCOMPARE(dave[1].pageId, std::string("999999"));
        QVERIFY(dave[1].listed);
        QCOMPARE(store->albumByPage("dave", "999999")->number, std::string("999999"));
        QVERIFY(!store->albumByPage("erin", "999999"));
        // Read back through album() rather than taken from addAlbum(), so the page id and the
        // unlisted state checked here are what was stored.
        const AlbumRecord fresh = *store->album("frank", "100001");
        QVERIFY(!fresh.listed);
        // Sixteen characters out of 32 possible ones, a to z and 2 to 7. Reserved photo ids take
        // the same form and are checked the same way below.
        QVERIFY2(fresh.pageId.size() == 16 &&
                     fresh.pageId.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") == std::string::npos,
                 fresh.pageId.c_str());
        // For a new album the number is no longer an address: looking it up as a page id finds
        // nothing. Only migrated and imported albums answer to their number.
        QVERIFY(!store->albumByPage("frank", "100001"));
        QCOMPARE(store->albumByPage("frank", fresh.pageId)->title, std::string("F1"));
        const std::string id = store->reservePhotoId();
        QVERIFY2(id.size() == 16 &&
                     id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567") == std::string::npos,
                 id.c_str());
        // Old numeric ids and new random ones live side by side after the migration, so a photo
        // with a new id has to be found by id, by owner and in its album just as the old ones are.
        QVERIFY(store->addPhoto(photoIn("frank", "100001", id, 3)));
        QCOMPARE(store->photo("frank", id)->albumNumber, std::string("100001"));
        QVERIFY(!store->photo("dave", id));
        QCOMPARE(store->albumPhotos("frank", "100001").at(0).id, id);
        // These totals come from the sizes in the old rows, 5 for dave's photo and 10 for erin's.
        // Frank's new photo of 3 bytes adds to neither.
        QCOMPARE(store->storedBytes("dave"), std::uint64_t(5));
        QCOMPARE(store->storedBytes("erin"), std::uint64_t(10));
    }

    // Logins of the first schema that differ only in letter case stop the start with their names; both
    // accounts stay as they were, neither merged nor migrated.
    void olderLoginsDifferingInCaseAreNamed() {
        const std::string made = makeFirstSchema(
            "INSERT INTO counters VALUES ('album', 100000), ('photo', 1000000), ('token', 0);"
            "INSERT INTO accounts VALUES ('Olga', 'h1', 1), ('bob', 'h2', 1), ('olga', 'h3', 1), "
            "('BOB', 'h4', 1), ('carol', 'h5', 1);");
        QVERIFY2(made.empty(), made.c_str());
        try {
            open();
            // QFAIL returns from the test and throws nothing, so the handler below does not catch
            // it.
            QFAIL("the records opened");
        } catch (const StoreError& e) {
            const std::string message = e.what();
            // The message has to give every clashing login in its stored spelling, with the
            // variants of one name next to each other. Carol has no twin in the list and must not
            // be named.
            QVERIFY2(message.find("\"BOB\", \"bob\", \"Olga\", \"olga\"") != std::string::npos &&
                         message.find("letter case") != std::string::npos &&
                         message.find("carol") == std::string::npos,
                     e.what());
        }
        // Still the first schema, all five accounts there: inserting a sixth with the first schema's
        // columns works, and the case-blind index that would refuse "CAROL" is not there.
        const std::string untouched = runDirectly("INSERT INTO schema_versions VALUES (7, 0);"
                                                  "DELETE FROM schema_versions WHERE version = 7;"
                                                  "INSERT INTO accounts VALUES ('CAROL', 'h6', 1);");
        QVERIFY2(untouched.empty(), untouched.c_str());
    }

    void loginsAreUniqueRegardlessOfCase_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::newRow("capital first") << "alice"
                                       << "Alice";
        QTest::newRow("all capitals") << "alice"
                                      << "ALICE";
        QTest::newRow("stored capitals") << "Alice"
                                         << "aLICE";
        QTest::newRow("with . _ -") << "a.b_c-D"
                                    << "A.B_C-d";
    }
    void loginsAreUniqueRegardlessOfCase() {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        auto store = open();
        // The spelling given first is the one kept. Both later attempts return false: the other
        // spelling because letter case is ignored, the same one as a plain duplicate.
        QVERIFY(store->addAccount(stored.toStdString(), "hash-1", 1));
        QVERIFY(!store->addAccount(typed.toStdString(), "hash-2", 1));
        QVERIFY(!store->addAccount(stored.toStdString(), "hash-2", 1));
        // Sign-in finds the stored spelling; addresses carry that spelling and are matched exactly.
        QCOMPARE(store->canonicalLogin(typed.toStdString()),
                 std::optional<std::string>(stored.toStdString()));
        QCOMPARE(store->canonicalLogin(stored.toStdString()),
                 std::optional<std::string>(stored.toStdString()));
        QCOMPARE(store->passwordHash(stored.toStdString()), std::optional<std::string>("hash-1"));
        QVERIFY(!store->accountExists(typed.toStdString()));
        QCOMPARE(store->accounts().size(), std::size_t(1));
        QCOMPARE(store->canonicalLogin("bob"), std::nullopt);
        // An album for the other spelling makes no second account.
        QVERIFY_THROWS_EXCEPTION(StoreError, store->addAlbum(typed.toStdString(), "A", "", 1));
        QCOMPARE(store->accounts().size(), std::size_t(1));
    }

    // What the administrator's commands rest on: the list of accounts with their sizes, passwords set,
    // accounts disabled and enabled again, and an account removed with everything it had.
    void administratorCommands() {
        auto store = open();
        QVERIFY(store->addAccount("dave", "hash-d", 10));
        // An empty hash creates the account without a password, which the list reports as
        // hasPassword being false until setPassword() gives it one.
        QVERIFY(store->addAccount("erin", "", 20));
        const auto album = store->addAlbum("dave", "A", "", 30);
        const auto other = store->addAlbum("erin", "E", "", 30);
        QVERIFY(store->addPhoto(photoIn("dave", album.number, store->reservePhotoId(), 1000)));
        QVERIFY(store->addPhoto(photoIn("dave", album.number, store->reservePhotoId(), 234)));
        const std::string erinPhoto = store->reservePhotoId();
        QVERIFY(store->addPhoto(photoIn("erin", other.number, erinPhoto, 7)));
        // Larger than 32 bits, as a quota of several GiB adds up to.
        const std::string big = store->reservePhotoId();
        // The cast comes before the shift because 5 << 30 does not fit in a 32-bit int. The result
        // is 5368709120, and with erin's other photo of 7 bytes her total must be 5368709127; a
        // total kept in 32 bits would lose the upper part.
        QVERIFY(store->addPhoto(photoIn("erin", other.number, big, std::size_t(5) << 30)));
        QCOMPARE(store->storedBytes("dave"), std::uint64_t(1234));
        QCOMPARE(store->storedBytes("erin"), (std::uint64_t(5) << 30) + 7);
        QCOMPARE(store->storedBytes("nobody"), std::uint64_t(0));

        // The list comes back with dave before erin, and the checks further down that index into
        // accounts() rely on that order.
        auto list = store->accounts();
        QCOMPARE(list.size(), std::size_t(2));
        QCOMPARE(list[0].login, std::string("dave"));
        QCOMPARE(list[0].created, std::int64_t(10));
        QVERIFY(list[0].hasPassword);
        QVERIFY(!list[0].disabled);
        QCOMPARE(list[0].storedBytes, std::uint64_t(1234));
        QCOMPARE(list[1].login, std::string("erin"));
        QVERIFY(!list[1].hasPassword);

        // setPassword() writes whether or not a password is there, unlike setFirstPassword(),
        // which refuses an account that has one. For an unknown login it returns false and creates
        // nothing.
        QVERIFY(store->setPassword("erin", "hash-e"));
        QVERIFY(store->setPassword("dave", "hash-d2")); // replaces one already there
        QVERIFY(!store->setPassword("nobody", "hash"));
        QCOMPARE(store->passwordHash("dave"), std::optional<std::string>("hash-d2"));
        QVERIFY(store->accounts()[1].hasPassword);

        store->addToken("dave", "token-d", "", 40);
        // Expires at 1000 and is asked about at 500, so when the owner is missing below, the
        // disabled account is the reason and not the time.
        store->addSession("session-d", "dave", 1000);
        store->addToken("erin", "token-e", "", 40);
        QVERIFY(store->setAccountDisabled("dave", true));
        QVERIFY(!store->setAccountDisabled("nobody", true));
        QVERIFY(store->accounts()[0].disabled);
        QCOMPARE(store->tokenOwner("token-d"), std::nullopt);
        QCOMPARE(store->sessionOwner("session-d", 500), std::nullopt);
        QCOMPARE(store->passwordHash("dave"), std::nullopt);
        QVERIFY(store->accountExists("dave"));                                      // the login stays taken
        QVERIFY(!store->addAccount("dave", "hash", 1));                             // and cannot be claimed
        QCOMPARE(store->albums("dave").size(), std::size_t(1));                     // its pages stay
        QCOMPARE(store->tokenOwner("token-e"), std::optional<std::string>("erin")); // others go on
        // Enabling brings back the same token, session and password hash with no new sign-in.
        // Disabling must therefore hide them and not delete them.
        QVERIFY(store->setAccountDisabled("dave", false));
        QCOMPARE(store->tokenOwner("token-d"), std::optional<std::string>("dave"));
        QCOMPARE(store->sessionOwner("session-d", 500), std::optional<std::string>("dave"));
        QCOMPARE(store->passwordHash("dave"), std::optional<std::string>("hash-d2"));

        // Returns the ids of all the photos the account had, across its albums, and no value when
        // there is no such account. Only dave's records may remain afterwards, which the checks on
        // his total and his album confirm.
        const auto removed = store->deleteAccount("erin");
        QVERIFY(removed);
        QCOMPARE(std::set<std::string>(removed->begin(), removed->end()),
                 (std::set<std::string>{erinPhoto, big}));
        QVERIFY(!store->accountExists("erin"));
        QVERIFY(!store->photoExists(erinPhoto));
        QVERIFY(!store->photoExists(big));
        QCOMPARE(store->tokenOwner("token-e"), std::nullopt);
        QCOMPARE(store->albums("erin").size(), std::size_t(0));
        QCOMPARE(store->deleteAccount("erin"), std::nullopt);
        QCOMPARE(store->deleteAccount("nobody"), std::nullopt);
        QCOMPARE(store->storedBytes("dave"), std::uint64_t(1234)); // dave's records untouched
        QCOMPARE(store->albumPhotos("dave", album.number).size(), std::size_t(2));
        QCOMPARE(store->accounts().size(), std::size_t(1));

        // With its sessions gone the account can go although it signed in.
        const auto daves = store->deleteAccount("dave");
        QVERIFY(daves);
        QCOMPARE(daves->size(), std::size_t(2));
        QCOMPARE(store->sessionOwner("session-d", 500), std::nullopt);
        QCOMPARE(store->accounts().size(), std::size_t(0));
    }

    void importIsAllOrNothingAndOnce() {
        auto store = open();
        Snapshot snapshot;
        snapshot.digest = "digest-1";
        snapshot.logins = {"olga"};
        snapshot.tokenHashes = {{"olga", "old-token-hash"}};
        snapshot.albums = {AlbumRecord{"olga", "100007", "Лето", "", 5, 0, "100007", true}};
        PhotoRecord photo;
        photo.login = "olga";
        photo.albumNumber = "100008"; // no such album: the whole import fails
        photo.photo.id = "1000009";
        // The list holds a copy of the photo, so the correction further down has to change
        // snapshot.photos[0]; changing `photo` would have no effect.
        snapshot.photos = {photo};
        // The counters name the next number to hand out, not the last one used: after the import
        // olga's next album gets exactly 100008.
        snapshot.nextAlbum = 100008;
        snapshot.nextPhoto = 1000010;
        // Olga, her token and her album are all valid, and only the photo fails, yet nothing may
        // stay. The digest must not be remembered either, or the corrected snapshot with the same
        // digest would be turned away as already imported.
        QVERIFY_THROWS_EXCEPTION(StoreError, store->import(snapshot));
        QVERIFY(!store->accountExists("olga"));
        QCOMPARE(store->tokenOwner("old-token-hash"), std::nullopt);

        snapshot.photos[0].albumNumber = "100007";
        QVERIFY(store->import(snapshot));
        // A digest seen before gives false and no exception, so repeating an import is harmless
        // and adds no second copy of the photo.
        QVERIFY(!store->import(snapshot)); // the same file again
        QCOMPARE(store->tokenOwner("old-token-hash"), std::optional<std::string>("olga"));
        QCOMPARE(store->albumPhotos("olga", "100007").size(), std::size_t(1));
        QCOMPARE(store->addAlbum("olga", "Next", "", 6).number, std::string("100008"));
        QVERIFY(store->albumByPage("olga", "100007")->listed); // public before, public now
        // A new photo's internal number goes on after the imported ones.
        QVERIFY(store->addPhoto(photoIn("olga", "100007", store->reservePhotoId(), 1)));
        QCOMPARE(store->albumPhotos("olga", "100007").size(), std::size_t(2));
    }

    // Two services on one database and one photo folder serve each other's albums and photos: on one
    // machine with SQLite, on several with PostgreSQL.
    void servicesShareOneDatabaseAndFolder() {
        QFETCH_GLOBAL(QString, backend);
        QTemporaryDir photos;
        QVERIFY(photos.isValid());
        TestService::Options options;
        options.dataDir = photos.path().toStdString(); // SQLite keeps its database file there too
        // With PostgreSQL the services share a database as well as the folder. For SQLite the
        // option keeps its default and the shared folder alone joins them.
        if (backend == "postgresql")
            options.database = cluster->freshDatabase();
        options.keepPhotoBytes = false;
        TestService first(options);
        TestService second(options);
        first.start();
        second.start();
        // Account and token are made through the first service and the album through the second,
        // then the token is used on the second and the photo fetched from the first. Each step
        // thus depends on something the other service wrote.
        const std::string token = first.createAccount("dave");
        const std::string albumId = second.addAlbum("dave", "Shared");
        httplib::Client c1("127.0.0.1", first.port());
        httplib::Client c2("127.0.0.1", second.port());
        const httplib::Headers auth = {{"Authorization", "OAuth " + token}};
        const std::string jpeg = fixtures::encodedImage(6, 4, "jpeg");
        httplib::MultipartFormDataItems items = {{"image", jpeg, "s.jpg", "image/jpeg"}};
        // The last six characters of the album id are its number, which is what this address
        // expects. Album numbers run from 100001 to 999999, so the length is fixed.
        auto uploaded =
            c2.Post(("/api/users/dave/album/" + albumId.substr(albumId.size() - 6) + "/photos/").c_str(),
                    auth, items);
        // An httplib result is empty when no response arrived, so it is tested before it is
        // dereferenced, here and for both requests below.
        QVERIFY(uploaded);
        QCOMPARE(uploaded->status, 201);
        const auto photos1 = first.albumPhotos(albumId);
        QCOMPARE(photos1.size(), std::size_t(1));
        auto image = c1.Get(("/get/dave/" + photos1[0].id + "/orig").c_str());
        QVERIFY(image);
        // The original must come back byte for byte, so it is compared with the encoded file that
        // was sent and not with a decoded picture.
        QCOMPARE(image->body, jpeg);
        auto feed = c1.Get("/api/users/dave/albums/");
        QVERIFY(feed);
        QVERIFY(feed->body.find("<title>Shared</title>") != std::string::npos);
    }
};

// The class has Q_OBJECT but is defined in a .cpp file, so the code that moc generates for it has
// to be included after the definition; without it the test's meta-object would be missing at link
// time.
KVORBEL_TEST_MAIN(TestPhotoStore)
#include "test_photo_store.moc"
