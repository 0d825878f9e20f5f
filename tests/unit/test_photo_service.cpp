/*
 * Starts a photo service inside the test process and talks to it over loopback HTTP, then compares
 * the replies with what the service object itself reports about accounts, albums, photos and
 * logged requests. init() gives every test row a newly started service with an account "alice" and
 * her token, and cleanup() destroys it; a test that needs other options resets the service, builds
 * another and makes its accounts again. Requests mostly go through client(), on which upload(),
 * postAsPage() and signIn() build, while rawExchange() writes to a socket directly where the HTTP
 * library would tidy the bytes or hide part of the reply. The slots ending in _data supply the
 * rows for the slot of the same name. The PostgreSQL cluster is shared between rows and outlives
 * the services that use it.
 */
#include "accounts.h"
#include "image_fixtures.h"
#include "multipart_stream.h"
#include "postgres_cluster.h"
#include "service_forms.h"
#include "test_outcome.h"
#include "test_service.h"

#include <sqlite3.h>

#include <httplib.h>

#include <QDomDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>

using photoservice::Fault;
using photoservice::TestService;

namespace {

// The namespace that Atom elements are looked up by. The lookup works because parse() turns
// namespace processing on; without it elements carry no namespace URI and elementsByTagNameNS()
// would find nothing.
const char* const kAtom = "http://www.w3.org/2005/Atom";
// The sizes an upload reply has to link to. uploadReplyGivesPageLinkBeforeRenditions() compares
// both the count and each name with this list, so a size added to or dropped from the service's
// reply has to be changed here as well.
const QStringList kSizes = {"XXXS", "XXS", "XS", "S", "M", "L", "XL", "XXL", "XXXL", "orig"};

// Decodes UTF-8, so Cyrillic titles compare as text. QCOMPARE needs the same type on both sides
// and prints QStrings readably when they differ, which is why std::string values are converted
// before many comparisons.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Returns a null element when the body is not well-formed. Names, attributes and child counts of a
// null element are empty or zero, so a test that goes on with it fails at its next comparison
// instead of crashing; replyFaults() uses isNull() to prove that a reply is broken.
QDomElement parse(const std::string& body) {
    QDomDocument doc;
    // The second argument switches namespace processing on, which localName() and namespaceURI()
    // need to give anything. The cast takes a plain bool as well as a result object that converts
    // to bool only explicitly.
    const bool ok = static_cast<bool>(doc.setContent(QByteArray::fromStdString(body), true));
    if (!ok)
        return {};
    return doc.documentElement();
}

// "child i": element children counted in document order; the replies carry only whitespace between them.
QDomElement child(const QDomNode& node, int i) {
    // An index past the end, or a node that is no element, gives a null element, so a missing
    // child shows up as an empty name in the caller's comparison. By default QDom drops text nodes
    // made of whitespace alone, so they do not shift the index.
    return node.childNodes().at(i).toElement();
}

// The text of a page as a browser shows it: the markup, attribute values included, left out.
QString visibleText(const std::string& html) {
    // The negated class also matches line breaks, so a tag spread over several lines is removed
    // whole. Character references are left as they are: "a &lt; b" stays like that, and htmlText()
    // is the helper that decodes them.
    static const QRegularExpression tag("<[^>]*>");
    return QString::fromStdString(html).remove(tag);
}

// The title goes in without escaping, on purpose: callers choose the markup. "Tom & Jerry"
// therefore makes an ill-formed document for the refusal rows, while "Tom &amp; Jerry" makes a
// good one whose title reads "Tom & Jerry".
std::string albumEntryBody(const std::string& title) {
    return "<entry xmlns=\"http://www.w3.org/2005/Atom\" xmlns:f=\"rivazu:veror\"><title>" + title +
           "</title><summary>Изображения полученные с Kvorbel</summary></entry>";
}

// Sends raw bytes on a fresh connection and returns everything the server sends back before it closes.
// Closing our write side at once tells the server nobody waits for a reply, so only garbage does that.
std::string rawExchange(int port, const std::string& bytes, bool closeWriteSide = false) {
    // An empty result may mean that no socket or connection could be made as well as that the
    // server closed without a word. A test that expects an empty reply needs a second sign that
    // the request arrived, such as the request log in droppedConnectionGivesNoReplyAtAll().
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv() to ten seconds. A server that keeps the connection open would otherwise
    // block the test for good, so requests that expect a prompt end also send "Connection: close".
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send() may take only part of the bytes, hence the loop over the rest. MSG_NOSIGNAL
            // matters because a server may refuse early and close while we still write: without it
            // SIGPIPE would end the whole test process, with it send() just returns an error.
            const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A failed send ends the writing but not the exchange. The server may already have
            // answered before it closed, so the reading below still runs.
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        if (closeWriteSide)
            ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (;;) {
            // Zero means the server closed, a negative value a timeout or a reset. Both end the
            // loop and keep what has arrived so far, which is how a reply cut off in the middle
            // can be examined.
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return received;
}

} // namespace

// Qt Test runs the private slots that return void and take no parameters, once for each row of
// their _data slot. Helpers such as signIn() or feedsAtOnceOnLockedAlbums() stand among the slots
// without being run, because they take parameters. One object serves all the tests, so a member
// that init() does not replace keeps its value from one test to the next.
class TestPhotoService : public QObject {
    Q_OBJECT

    // A PostgreSQL cluster for the rows that keep the records there, started by the first of them;
    // declared before the service, which may use it, so that it goes last.
    std::unique_ptr<kvorbel::test::PostgresCluster> postgres;
    // Held by pointer so that a test can swap in a service with other options. Such tests call
    // reset() first, so that the old service is gone before the next one is built.
    std::unique_ptr<photoservice::TestService> service;
    // Belongs to the service that issued it. A test that replaces the service and still sends
    // requests as alice has to call createAccount("alice") again and store the new token here.
    std::string token; // of "alice"
    // A real image, since the service answers 415 to an upload whose bytes are no image. Tests
    // that only need some accepted photo share it; those that compare sizes or bytes usually make
    // their own.
    const std::string tinyJpeg = fixtures::encodedImage(4, 3, "jpeg");

    // Each call makes a client with a connection of its own, so no test depends on what an earlier
    // reply left open and several threads may call it at once. A server that goes silent gives an
    // empty Result after ten seconds, which the QVERIFY(res) after each request turns into a
    // failure.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    // The service's scheme is "OAuth", not "Bearer": refusedWithoutTheRightToken() sends alice's
    // good token under "Bearer" and expects 401.
    httplib::Headers auth(const std::string& t) const { return {{"Authorization", "OAuth " + t}}; }
    // Has no slash at the end, so callers append paths that start with one. The same string is the
    // Origin of the service's own pages when no public address is set.
    std::string base() const { return "http://" + service->hostPort(); }

    // Posts to one of alice's albums, with her token, as a multipart form holding a single "image"
    // field. The part is declared image/jpeg whatever the bytes are. The album id is the full one
    // that addAlbum() or an entry's id gives, and must have at least six characters.
    httplib::Result upload(const std::string& albumId, const std::string& bytes,
                           const std::string& filename = "photo.jpg") {
        // The address wants just the number, which is the last six characters of the id:
        // "urn:rivazu:veror:alice:album:100002" gives "100002". With a shorter id the subtraction
        // would wrap round and substr() would throw.
        const std::string number = albumId.substr(albumId.size() - 6);
        httplib::MultipartFormDataItems items = {{"image", bytes, filename, "image/jpeg"}};
        return client().Post(("/api/users/alice/album/" + number + "/photos/").c_str(), auth(token), items);
    }

    // The "name=value" of the cookie that the reply sets under that name (or that name with a prefix
    // such as "__Host-"); "" when it sets none.
    // What a browser holds after opening the sign-in page: the form's token and its cookie.
    struct FormPass {
        // Sent back unchanged as the Cookie header. It belongs to the token beside it: a sign-in
        // form is taken when both come from the same page load, and refused with the token of
        // another.
        std::string cookie; // "veror_form=…"
        std::string token;
    };
    // Opens the sign-in page without any cookie, so every call plays a new browser and gets a
    // token of its own; formsAreTakenOnlyFromThisSitesPages() checks that two calls differ. With
    // no reply both strings are empty, and the form posted with them is then refused.
    FormPass formPass() {
        auto page = client().Get("/signin");
        if (!page)
            return {};
        return {setCookie(*page, "veror_form"), formToken(page->body)};
    }

    // Posts a sign-in or sign-up form as the service's own page sends it: with the page's token and
    // cookie, from the service's origin (by default its loopback address).
    httplib::Result postAsPage(const std::string& path, const std::string& fields,
                               const std::string& origin = std::string()) {
        // A new page is loaded for every post, so repeated calls share neither cookie nor token.
        // What carries over between them, such as the count of wrong guesses, is kept by the
        // service for the login.
        const FormPass pass = formPass();
        // The caller passes an origin when the service has a public address, because a browser
        // would then name that address and not the loopback one.
        const httplib::Headers headers = {{"Origin", origin.empty() ? base() : origin},
                                          {"Cookie", pass.cookie}};
        // The fields have to arrive already form-encoded, for instance "password=correct+horse"
        // for the password "correct horse". The token is added as the last field.
        return client().Post(path, headers, fields + "&form_token=" + pass.token,
                             "application/x-www-form-urlencoded");
    }

private Q_SLOTS:
    // Qt Test calls this before every row, not just once for each test, so no row sees the albums,
    // sessions, faults or logged requests of another. The _data slots run earlier than this, when
    // there is no service or token for the coming rows yet.
    void init() {
        service = std::make_unique<photoservice::TestService>();
        service->start();
        token = service->createAccount("alice");
    }
    // Runs after a failed test too, so a service is taken down even when a QVERIFY left the test
    // halfway.
    void cleanup() { service.reset(); }

    // Checks the document by position, as a client that counts children would read it: the first
    // child of the root holds a title first and then the collection whose href is the address of
    // the albums. An element put in front of either would fail here.
    void serviceDocumentGivesAlbumCollectionAtFixedPlace() {
        auto res = client().Get("/api/me/", auth(token));
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(q(res->get_header_value("Content-Type")), QString("application/atomsvc+xml; charset=utf-8"));
        const QDomElement root = parse(res->body);
        QCOMPARE(root.localName(), QString("service"));
        QCOMPARE(child(child(root, 0), 0).localName(), QString("title"));
        QCOMPARE(child(child(root, 0), 1).attribute("href"), q(base() + "/api/users/alice/albums/"));

        // A Host line naming another site changes no link.
        httplib::Headers headers = auth(token);
        // The HTTP library adds a Host line of its own only when the headers have none, so this
        // one is what reaches the service. The href has to stay on the service's own address even
        // so.
        headers.emplace("Host", "photos.example:8080");
        res = client().Get("/api/me/", headers);
        QVERIFY(res);
        QCOMPARE(child(child(parse(res->body), 0), 1).attribute("href"),
                 q(base() + "/api/users/alice/albums/"));
    }

    // Rows are built before init() has made a token, so the word TOKEN stands in the header text
    // and the test swaps alice's token in. The statuses tell cases apart: 401 when nobody is
    // recognised, 403 when alice is recognised but the address is another user's, 404 for what
    // does not exist.
    void refusedWithoutTheRightToken_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("authorization");
        QTest::addColumn<int>("status");
        QTest::newRow("me without token") << "GET"
                                          << "/api/me/"
                                          << "" << 401;
        QTest::newRow("me with unknown token") << "GET"
                                               << "/api/me/"
                                               << "OAuth 0123456789abcdef0123456789abcdef" << 401;
        QTest::newRow("me with another scheme") << "GET"
                                                << "/api/me/"
                                                << "Bearer TOKEN" << 401;
        // The scheme followed by nothing. This is a different case from an empty column, for which
        // no Authorization header is sent at all.
        QTest::newRow("me with bare scheme") << "GET"
                                             << "/api/me/"
                                             << "OAuth " << 401;
        QTest::newRow("create without token") << "POST"
                                              << "/api/users/alice/albums/"
                                              << "" << 401;
        QTest::newRow("create for another user") << "POST"
                                                 << "/api/users/bob/albums/"
                                                 << "OAuth TOKEN" << 403;
        QTest::newRow("upload without token") << "POST"
                                              << "/api/users/alice/album/100001/photos/"
                                              << "" << 401;
        QTest::newRow("upload for another user") << "POST"
                                                 << "/api/users/bob/album/100001/photos/"
                                                 << "OAuth TOKEN" << 403;
        // No token goes with this request. The album feed can be read without one, so the unknown
        // user is what decides the answer.
        QTest::newRow("feed of unknown user") << "GET"
                                              << "/api/users/nobody/albums/"
                                              << "" << 404;
        QTest::newRow("unknown address") << "GET"
                                         << "/api/nothing/"
                                         << "OAuth TOKEN" << 404;
        QTest::newRow("image of unknown photo") << "GET"
                                                << "/get/alice/1/orig.jpg"
                                                << "" << 404;
        QTest::newRow("image of unknown size") << "GET"
                                               << "/get/alice/1000001/huge"
                                               << "" << 404;
        // The address is right and so is the token; just the method does not fit, which gives 405
        // and not the 404 of an unknown address.
        QTest::newRow("album creation by PUT") << "PUT"
                                               << "/api/users/alice/albums/"
                                               << "OAuth TOKEN" << 405;
    }
    void refusedWithoutTheRightToken() {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, authorization);
        QFETCH(int, status);
        // The album gives the check at the end something to compare: the titles must still be
        // exactly {"A"}, so a refused request that made an album after all would show.
        service->addAlbum("alice", "A");
        // Bob has to exist for the rows that write to his address. Otherwise a 404 for an unknown
        // user could take the place of the 403 that is expected because the token is alice's.
        service->createAccount("bob");
        httplib::Headers headers;
        if (!authorization.isEmpty())
            headers.emplace("Authorization", authorization.replace("TOKEN", q(token)).toStdString());
        const std::string p = path.toStdString();
        const std::string body = albumEntryBody("X");
        auto c = client();
        // Any method other than GET and POST is sent as PUT. The upload rows post an Atom entry
        // too; the body makes no difference there, as the refusal has to come from the token.
        auto res = method == "GET"    ? c.Get(p.c_str(), headers)
                   : method == "POST" ? c.Post(p.c_str(), headers, body, "application/atom+xml; type=entry")
                                      : c.Put(p.c_str(), headers, body, "application/atom+xml");
        QVERIFY(res);
        QCOMPARE(res->status, status);
        QCOMPARE(service->albumTitles("alice"), std::vector<std::string>{"A"});
        QVERIFY(service->albumTitles("bob").empty());
    }

    // A client may find the albums by counting children, so the six elements in front of them have
    // fixed places and an empty feed has exactly those six. With two albums there are eight
    // children, the entries at index 6 and 7 in the order they were added.
    void albumFeedHasSixFeedChildrenBeforeTheAlbums() {
        auto res = client().Get("/api/users/alice/albums/");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(parse(res->body).childNodes().count(), 6);

        service->addAlbum("alice", "Первый");
        // The title contains the characters that XML gives a meaning to. Parsing the feed must
        // give it back unchanged, so the service has to escape it in the reply.
        service->addAlbum("alice", "a & <b> \"c\"");
        res = client().Get("/api/users/alice/albums/");
        QVERIFY(res);
        QCOMPARE(q(res->get_header_value("Content-Type")),
                 QString("application/atom+xml; charset=utf-8; type=feed"));
        const QDomElement root = parse(res->body);
        QCOMPARE(root.localName(), QString("feed"));
        QCOMPARE(root.childNodes().count(), 8);
        const QStringList feedChildren = {"id", "author", "title", "updated", "link", "link"};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(child(root, i).localName(), feedChildren[i]);
        QCOMPARE(child(root, 4).attribute("rel"), QString("self"));
        QCOMPARE(child(root, 5).attribute("rel"), QString("alternate"));
        // Exactly six digits. upload() and other tests cut the last six characters off the id to
        // build addresses, so an id of another length would break them as well as the service's
        // clients.
        const QRegularExpression id("^urn:rivazu:veror:alice:album:\\d{6}$");
        QCOMPARE(child(root, 6).localName(), QString("entry"));
        QVERIFY(id.match(child(root, 6).firstChildElement("id").text()).hasMatch());
        QCOMPARE(child(root, 6).firstChildElement("title").text(), QString("Первый"));
        QCOMPARE(child(root, 7).firstChildElement("title").text(), QString("a & <b> \"c\""));
        QVERIFY(child(root, 6).firstChildElement("id").text() !=
                child(root, 7).firstChildElement("id").text());
    }

    void albumCreationAnswersWithTheNewEntry() {
        // The space at the end of the title is part of the test: it must survive both in the reply
        // and in the stored title, so trimming anywhere on the way would fail.
        const std::string body = albumEntryBody("С компа ");
        auto res = client().Post("/api/users/alice/albums/", auth(token), body,
                                 "application/atom+xml; charset=utf-8; type=entry");
        QVERIFY(res);
        QCOMPARE(res->status, 201);
        const QDomElement root = parse(res->body);
        QCOMPARE(root.localName(), QString("entry"));
        QCOMPARE(root.namespaceURI(), QString(kAtom));
        const QString id = root.firstChildElement("id").text();
        QVERIFY(QRegularExpression("^urn:rivazu:veror:alice:album:\\d{6}$").match(id).hasMatch());
        QCOMPARE(root.firstChildElement("title").text(), QString("С компа "));
        QCOMPARE(service->albumTitles("alice"), std::vector<std::string>{"С компа "});

        // The album's photo collection address derived from the id accepts uploads.
        service->clearRequests();
        // Uses the id from the reply, not one taken from the service object, to show that the
        // reply alone is enough to address the new album.
        auto up = upload(id.toStdString(), tinyJpeg);
        QVERIFY(up);
        QCOMPARE(up->status, 201);
        QCOMPARE(service->photos("alice", "С компа ").size(), std::size_t(1));
    }

    // Each row breaks one thing about an otherwise acceptable entry, and the test expects no album
    // afterwards. Wrong content gives 400, a wrong media type 415.
    void malformedAlbumEntryIsRefused_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<int>("status");
        const QString atom = "application/atom+xml; charset=utf-8; type=entry";
        // albumEntryBody() does not escape, so the lone "&" here and the lone "<" in the next row
        // make the document itself ill-formed.
        QTest::newRow("unescaped ampersand") << q(albumEntryBody("Tom & Jerry")) << atom << 400;
        QTest::newRow("unescaped less-than") << q(albumEntryBody("a<b")) << atom << 400;
        QTest::newRow("not XML") << "hello" << atom << 400;
        QTest::newRow("empty") << "" << atom << 400;
        // Forty characters end inside the namespace address of the start tag, one short of the "m"
        // in "Atom", so neither the attribute nor the element is ever closed.
        QTest::newRow("cut short") << q(albumEntryBody("x").substr(0, 40)) << atom << 400;
        QTest::newRow("no title") << "<entry xmlns=\"http://www.w3.org/2005/Atom\"/>" << atom << 400;
        QTest::newRow("not an entry")
            << "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>x</title></feed>" << atom << 400;
        // This document is well-formed and its entity would expand to "x", yet it must be refused
        // because it declares entities at all.
        QTest::newRow("entity declaration") << "<!DOCTYPE entry [<!ENTITY e \"x\">]><entry "
                                               "xmlns=\"http://www.w3.org/2005/Atom\"><title>&e;</title>"
                                               "</entry>"
                                            << atom << 400;
        // Well-formed as plain XML, but the prefix x is bound to no namespace. A parser that
        // ignored namespaces would see nothing wrong with the syntax.
        QTest::newRow("unbound prefix")
            << "<entry xmlns=\"http://www.w3.org/2005/Atom\"><x:title>t</x:title></entry>" << atom << 400;
        QTest::newRow("invalid UTF-8")
            << QString::fromLatin1(albumEntryBody("\xff\xfe").c_str()) << atom << 400;
        // The body is a good entry, so the 415 can only come from the declared type.
        QTest::newRow("form instead of Atom")
            << q(albumEntryBody("x")) << "application/x-www-form-urlencoded" << 415;
    }
    void malformedAlbumEntryIsRefused() {
        QFETCH(QString, body);
        QFETCH(QString, contentType);
        QFETCH(int, status);
        std::string bytes = body.toStdString();
        // A QString cannot carry these bytes to the test. toStdString() writes UTF-8, so the
        // characters U+00FF and U+00FE would go out as C3 BF C3 BE, which is valid; the body is
        // therefore built again here from the raw bytes, chosen by the row's name.
        if (QByteArray(QTest::currentDataTag()) == "invalid UTF-8")
            bytes = albumEntryBody("\xff\xfe");
        auto res =
            client().Post("/api/users/alice/albums/", auth(token), bytes, contentType.toStdString().c_str());
        QVERIFY(res);
        QCOMPARE(res->status, status);
        QVERIFY(service->albumTitles("alice").empty());
    }

    // Every way of writing a special character in XML text must arrive decoded: "&amp;" gives "&",
    // "&#x41;" gives "A", "&lt;" gives "<", and the CDATA section gives its "&" as it stands.
    void escapedTitleIsAccepted() {
        const std::string body = albumEntryBody("Tom &amp; Jerry &#x41;&lt;<![CDATA[&]]>");
        auto res = client().Post("/api/users/alice/albums/", auth(token), body, "application/atom+xml");
        QVERIFY(res);
        QCOMPARE(res->status, 201);
        QCOMPARE(service->albumTitles("alice"), std::vector<std::string>{"Tom & Jerry A<&"});
    }

    // Clients pick links out of the upload reply by position and by the "size" attribute, so the
    // order is part of the protocol: the id, then the link to the photo's page, then the images.
    // The addresses are then followed to see that they deliver.
    void uploadReplyGivesPageLinkBeforeRenditions() {
        const std::string albumId = service->addAlbum("alice", "Отпуск");
        // A second album with the same title. After the upload it has to be empty, which shows
        // that the photo was filed by the album's number and not by its title.
        const std::string sameTitle = service->addAlbum("alice", "Отпуск");
        const std::string bytes = fixtures::encodedImage(40, 30, "jpeg");
        auto res = upload(albumId, bytes, "kartinka.jpg");
        QVERIFY(res);
        QCOMPARE(res->status, 201);
        const QDomElement root = parse(res->body);
        QCOMPARE(root.localName(), QString("entry"));
        QCOMPARE(child(root, 0).localName(), QString("id"));
        int pageAt = -1;
        QMap<QString, int> sizeAt;
        QString pageHref;
        QMap<QString, QString> sizeHref;
        for (int i = 1; i < root.childNodes().count(); ++i) {
            const QDomElement e = child(root, i);
            // Keeps the first "alternate" link alone. The image links are recognised by their
            // "size" attribute, so one that also said "alternate" would not move the place found
            // for the page.
            if (e.attribute("rel") == "alternate" && pageAt < 0) {
                pageAt = i;
                pageHref = e.attribute("href");
            }
            if (e.hasAttribute("size")) {
                sizeAt[e.attribute("size")] = i;
                sizeHref[e.attribute("size")] = e.attribute("href");
            }
        }
        QCOMPARE(pageAt, 1);
        const auto photos = service->photos("alice", "Отпуск");
        QCOMPARE(photos.size(), std::size_t(1));
        const std::string id = photos[0].id;
        QCOMPARE(pageHref, q(base() + "/users/alice/view/" + id + "/"));
        // The map holds each size once. An equal number of names here and every expected name
        // found in the loop below together mean that the two sets are the same.
        QCOMPARE(QStringList(sizeAt.keys()).size(), kSizes.size());
        for (const QString& size : kSizes) {
            QVERIFY2(sizeAt.contains(size), qPrintable(size));
            QVERIFY(sizeAt[size] > pageAt);
            QCOMPARE(sizeHref[size], q(base() + "/get/alice/" + id + "/") + size);
        }
        QCOMPARE(photos[0].filename, std::string("kartinka.jpg"));
        QCOMPARE(photos[0].contentType, std::string("image/jpeg"));
        QVERIFY(photos[0].partHeaders.find("name=\"image\"") != std::string::npos);
        QVERIFY(photos[0].partHeaders.find("Content-Type: image/jpeg") != std::string::npos);
        QCOMPARE(photos[0].bytes, bytes);
        QCOMPARE(photos[0].size, bytes.size());
        QCOMPARE(service->albumPhotos(albumId).size(), std::size_t(1));
        QVERIFY(service->albumPhotos(sameTitle).empty());
        // An id with its number missing must match no album, rather than all of alice's or the
        // first one.
        QVERIFY(service->albumPhotos("urn:rivazu:veror:alice:album:").empty());

        // The images behind the links, with and without ".jpg": the original as sent, and a rendition.
        for (const std::string suffix : {"", ".jpg"}) {
            auto image = client().Get(("/get/alice/" + id + "/orig" + suffix).c_str());
            QVERIFY(image);
            QCOMPARE(image->status, 200);
            QCOMPARE(q(image->get_header_value("Content-Type")), QString("image/jpeg"));
            QCOMPARE(image->body, bytes);
            image = client().Get(("/get/alice/" + id + "/M" + suffix).c_str());
            QVERIFY(image);
            QCOMPARE(image->status, 200);
            QCOMPARE(q(image->get_header_value("Content-Type")), QString("image/jpeg"));
            // The original is 40 pixels wide, and its M rendition has the same width: a picture
            // this small is not enlarged.
            QCOMPARE(fixtures::decodedImage(image->body).width, 40);
        }
        auto page = client().Get(("/users/alice/view/" + id + "/").c_str());
        QVERIFY(page);
        QCOMPARE(page->status, 200);
    }

    // An image may be posted as the whole body, without a form. Its name then comes
    // percent-encoded in the Slug header, so "my%20photo.png" is stored as "my photo.png", and its
    // type comes from the request's own Content-Type.
    void rawUploadTakesNameFromSlug() {
        const std::string albumId = service->addAlbum("alice", "Raw");
        httplib::Headers headers = auth(token);
        headers.emplace("Slug", "my%20photo.png");
        const std::string png = fixtures::encodedImage(8, 6, "png");
        auto res = client().Post(
            ("/api/users/alice/album/" + albumId.substr(albumId.size() - 6) + "/photos/").c_str(), headers,
            png, "image/png");
        QVERIFY(res);
        QCOMPARE(res->status, 201);
        const auto photos = service->photos("alice", "Raw");
        QCOMPARE(photos.size(), std::size_t(1));
        QCOMPARE(photos[0].filename, std::string("my photo.png"));
        QCOMPARE(photos[0].contentType, std::string("image/png"));
        QCOMPARE(photos[0].bytes, png);
    }

    void badUploadsAreRefused_data() {
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("status");
        const QString form = "multipart/form-data; boundary=XyZ";
        // A form that is right in every respect except that its file, "DATA", is no image. Most
        // rows pair it with some other fault that gives 404 or 400; the row where nothing else is
        // wrong gets 415.
        const QString good = "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
                             "Content-Type: image/jpeg\r\n\r\nDATA\r\n--XyZ--\r\n";
        QTest::newRow("unknown album") << "999999" << form << good << 404;
        // The address becomes ".../album//photos/", with nothing between the slashes, and has to
        // count as unknown.
        QTest::newRow("empty album number") << "" << form << good << 404;
        QTest::newRow("no image field") << "ALBUM" << form
                                        << "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                                           "filename=\"a.jpg\"\r\n\r\nDATA\r\n--XyZ--\r\n"
                                        << 400;
        // The body stops after the data. Without the closing delimiter nobody can tell whether the
        // file is complete, so it must not be stored as a shorter photo.
        QTest::newRow("no closing delimiter")
            << "ALBUM" << form
            << "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n\r\nDATA"
            << 400;
        QTest::newRow("no boundary") << "ALBUM"
                                     << "multipart/form-data" << good << 400;
        QTest::newRow("wrong boundary") << "ALBUM"
                                        << "multipart/form-data; boundary=Other" << good << 400;
        QTest::newRow("part without disposition")
            << "ALBUM" << form << "--XyZ\r\nContent-Type: image/jpeg\r\n\r\nDATA\r\n--XyZ--\r\n"
            << 400;
        QTest::newRow("garbage") << "ALBUM" << form << "\x01\x02garbage" << 400;
        QTest::newRow("neither form nor image") << "ALBUM"
                                                << "text/plain"
                                                << "DATA" << 415;
        QTest::newRow("form with a file that is no image") << "ALBUM" << form << good << 415;
        QTest::newRow("raw bytes that are no image") << "ALBUM"
                                                     << "image/png"
                                                     << "DATA" << 415;
    }
    void badUploadsAreRefused() {
        QFETCH(QString, album);
        QFETCH(QString, contentType);
        QFETCH(QString, body);
        QFETCH(int, status);
        const std::string albumId = service->addAlbum("alice", "A");
        // Puts the real album's number in place of the word ALBUM. The rows with "999999" and with
        // an empty number do not contain that word and go through unchanged.
        album.replace("ALBUM", q(albumId.substr(albumId.size() - 6)));
        auto res = client().Post(("/api/users/alice/album/" + album.toStdString() + "/photos/").c_str(),
                                 auth(token), body.toStdString(), contentType.toStdString().c_str());
        QVERIFY(res);
        QCOMPARE(res->status, status);
        QVERIFY(service->photos("alice", "A").empty());
    }

    // Part boundaries may fall anywhere between the pieces the network delivers.
    void multipartStreamSplitsPartsWhateverTheChunking() {
        // The content comes close to the delimiter: "\r\n--XyQ" differs from "\r\n--XyZ" in the
        // last letter, and the first 29 bytes end with another beginning of one, right before the
        // run of z. A parser that holds bytes back as a possible delimiter must hand them out
        // again when the match fails. The length is passed because the literal has a zero byte in
        // it.
        const std::string content =
            std::string("\r\n--XyQ not a delimiter \r\n--Xy\0", 29) + std::string(5000, 'z');
        // Also covers what a form may legally contain but browsers seldom send: text before the
        // first delimiter and after the last, blanks behind a delimiter, and an escaped quote in a
        // file name.
        const std::string body =
            "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
            "--XyZ  \r\nContent-Disposition: form-data; name=\"image\"; filename=\"q\\\"x.jpg\"\r\n"
            "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
            content + "\r\n--XyZ--\r\nepilogue";
        // Pieces of one byte put a break at every position, including inside the delimiter and
        // between CR and LF. The last size delivers the whole body in one call.
        for (const std::size_t chunk :
             {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(4096), body.size()}) {
            std::vector<photoservice::MultipartStream::Part> parts;
            std::vector<std::string> data;
            // The stream reports each part's headers first and then its data, in as many calls as
            // it likes. Opening a new string when a part starts is what makes data.back() in the
            // second callback the right one, and keeps parts and data in step.
            photoservice::MultipartStream stream(
                "XyZ",
                [&](const auto& part) {
                    parts.push_back(part);
                    data.emplace_back();
                    return true;
                },
                [&](const char* d, std::size_t n) {
                    data.back().append(d, n);
                    return true;
                });
            // The last piece is shortened to what is left, so nothing past the end of the body is
            // read. Ten bytes in pieces of three would go in as 3, 3, 3 and 1.
            for (std::size_t at = 0; at < body.size(); at += chunk)
                QVERIFY(stream.feed(body.data() + at, std::min(chunk, body.size() - at)));
            QVERIFY2(stream.complete(), qPrintable(QString::number(chunk)));
            QCOMPARE(parts.size(), std::size_t(2));
            QCOMPARE(parts[0].name, std::string("note"));
            QCOMPARE(data[0], std::string("hi"));
            QCOMPARE(parts[1].name, std::string("image"));
            QCOMPARE(parts[1].filename, std::string("q\"x.jpg"));
            QCOMPARE(parts[1].contentType, std::string("image/jpeg"));
            // The header block is kept as it was sent, with the escaped quote still escaped, but
            // without the line break that ends its last line. The decoded file name is a separate
            // field.
            QCOMPARE(parts[1].rawHeaders,
                     std::string("Content-Disposition: form-data; name=\"image\"; filename=\"q\\\"x.jpg\"\r\n"
                                 "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary"));
            QCOMPARE(data[1], content);
        }
        // Quotes round the boundary are taken off, which lets it contain a blank. A type other
        // than multipart gives an empty string even when it has a boundary parameter, as the next
        // check shows.
        QCOMPARE(photoservice::MultipartStream::boundaryOf("multipart/form-data; boundary=\"a b\""),
                 std::string("a b"));
        QCOMPARE(photoservice::MultipartStream::boundaryOf("text/plain; boundary=x"), std::string());
    }

    // The limits on blanks after a delimiter and on a part's header block give one verdict for a
    // body, whether it arrives whole or in pieces.
    void multipartLimitsHoldWhateverTheChunking_data() {
        // Each limit is tried from both sides. The padded header block is 57 bytes longer than the
        // padding itself, so 16057 bytes have to fit and 17057 have to be refused.
        QTest::addColumn<int>("blanks");
        QTest::addColumn<int>("headerPadding");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("255 blanks after the delimiter") << 255 << 0 << true;
        QTest::newRow("300 blanks after the delimiter") << 300 << 0 << false;
        QTest::newRow("header block that fits") << 0 << 16000 << true;
        QTest::newRow("header block too long") << 0 << 17000 << false;
    }
    void multipartLimitsHoldWhateverTheChunking() {
        QFETCH(int, blanks);
        QFETCH(int, headerPadding);
        QFETCH(bool, accepted);
        std::string headers = "Content-Disposition: form-data; name=\"image\"";
        if (headerPadding > 0)
            headers += "\r\nX-Padding: " + std::string(std::size_t(headerPadding), 'a');
        const std::string body = "--XyZ" + std::string(std::size_t(blanks), ' ') + "\r\n" + headers +
                                 "\r\n\r\nphoto\r\n--XyZ--\r\n";
        for (const std::size_t chunk : {std::size_t(1), std::size_t(100), std::size_t(4096), body.size()}) {
            // Both callbacks agree to everything, so a refusal can come only from the stream's own
            // limits.
            photoservice::MultipartStream stream(
                "XyZ", [](const auto&) { return true; }, [](const char*, std::size_t) { return true; });
            bool ok = true;
            // Stops at the first refusal. With small pieces the refusal may come long before the
            // end of the body and with one big piece in the single call, but the verdict must be
            // the same.
            for (std::size_t at = 0; ok && at < body.size(); at += chunk)
                ok = stream.feed(body.data() + at, std::min(chunk, body.size() - at));
            QVERIFY2(ok == accepted, qPrintable(QString("pieces of %1 bytes").arg(chunk)));
            QCOMPARE(stream.complete(), accepted);
        }
    }

    // Signs in through the form and returns the session cookie ("name=value"), "" when refused.
    std::string signIn(const std::string& login, const std::string& password) {
        // The password has to be form-encoded by the caller, as in "correct+horse". Anything but a
        // redirect with 303 counts as refused, whatever the reason was, including a lost
        // connection.
        auto res = postAsPage("/signin", "login=" + login + "&password=" + password + "&next=%2Fmy");
        if (!res || res->status != 303)
            return {};
        return setCookie(*res, "veror_session");
    }

    // The login column is already in form encoding while the password is plain text that the test
    // encodes. Letter case counts in the password but not in the login.
    void signInNeedsTheRightPassword_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << "dave"
                               << "correct horse" << true;
        QTest::newRow("wrong password") << "dave"
                                        << "correct house" << false;
        QTest::newRow("other case") << "dave"
                                    << "Correct horse" << false;
        QTest::newRow("unknown login") << "erin"
                                       << "correct horse" << false;
        QTest::newRow("login in other letters' case") << "DaVe"
                                                      << "correct horse" << true;
        // createAccount() makes alice without a password. An empty password must not match that,
        // or anybody could sign in as her.
        QTest::newRow("account without a password") << "alice"
                                                    << "" << false;
        QTest::newRow("bad login") << "..%2Fdave"
                                   << "correct horse" << false;
    }
    void signInNeedsTheRightPassword() {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        service->addAccount("dave", "correct horse");
        auto res = postAsPage("/signin", "login=" + login.toStdString() +
                                             "&password=" + QUrl::toPercentEncoding(password).toStdString());
        QVERIFY(res);
        // An unknown login and a wrong password get the same status and the same message, so the
        // reply does not give away which logins exist.
        QCOMPARE(res->status, accepted ? 303 : 403);
        QCOMPARE(!setCookie(*res, "veror_session").empty(), accepted);
        if (accepted) {
            const QString cookie = q(res->get_header_value("Set-Cookie"));
            QVERIFY2(cookie.contains("; HttpOnly") && cookie.contains("; SameSite=Lax"), qPrintable(cookie));
            // The form was posted without a "next" field, and the personal page is where sign-in
            // leads then.
            QCOMPARE(q(res->get_header_value("Location")), QString("/my"));
        } else {
            QVERIFY(res->body.find("Неверный логин или пароль.") != std::string::npos);
        }
    }

    // The Secure attribute follows the scheme of the public address, in any letter case. It must
    // be absent on plain http, where a browser would not keep or return such a cookie in general
    // and signing in would not last.
    void sessionCookieIsSecureOnlyBehindHttps_data() {
        QTest::addColumn<QString>("publicUrl");
        QTest::addColumn<bool>("secure");
        QTest::newRow("loopback, no public address") << "" << false;
        QTest::newRow("plain http public address") << "http://photos.example.org" << false;
        QTest::newRow("https public address") << "https://photos.example.org/" << true;
        QTest::newRow("https in capitals") << "HTTPS://Photos.Example.org" << true;
    }
    void sessionCookieIsSecureOnlyBehindHttps() {
        QFETCH(QString, publicUrl);
        QFETCH(bool, secure);
        service.reset();
        TestService::Options options;
        options.publicUrl = publicUrl.toStdString();
        service = std::make_unique<photoservice::TestService>(options);
        service->start();
        service->addAccount("dave", "correct horse");
        // The attributes after "name=value", in the order sent.
        const auto attributes = [](const std::string& setCookie) {
            // Turns "veror_form=x; Path=/; HttpOnly" into the list "Path=/", "HttpOnly". The
            // comparisons below are between lists, so the order of the attributes counts as well.
            QStringList parts = q(setCookie).split("; ");
            parts.removeFirst();
            return parts;
        };
        // The session lasts 2592000 seconds, which is 30 days. SameSite=Lax still lets the cookie
        // come along when someone follows a link to the service, as a program's authorize link
        // needs; the form's cookie is Strict.
        QStringList expected = {"Path=/", "Max-Age=2592000", "HttpOnly", "SameSite=Lax"};
        if (secure)
            expected << "Secure";

        // The form's own cookie goes only with this site's own requests, and behind https only from
        // this very host over https ("__Host-").
        auto signInPage = client().Get("/signin");
        QVERIFY(signInPage);
        const std::string formCookie = signInPage->get_header_value("Set-Cookie");
        // rfind(text, 0) == 0 asks whether the string starts with the text. The prefix belongs to
        // the form's cookie alone: the session cookie further down keeps its plain name behind
        // https too.
        QVERIFY2(formCookie.rfind(secure ? "__Host-veror_form=" : "veror_form=", 0) == 0, formCookie.c_str());
        QStringList formExpected = {"Path=/", "Max-Age=43200", "HttpOnly", "SameSite=Strict"};
        if (secure)
            formExpected << "Secure";
        QCOMPARE(attributes(formCookie), formExpected);

        // The browser names the page's origin as the public address gives it.
        QString origin = publicUrl.toLower();
        while (origin.endsWith('/'))
            origin.chop(1);
        auto in = postAsPage("/signin", "login=dave&password=correct+horse&next=%2Fmy", origin.toStdString());
        QVERIFY(in);
        QCOMPARE(in->status, 303);
        const std::string setCookie = in->get_header_value("Set-Cookie");
        QVERIFY2(setCookie.rfind("veror_session=", 0) == 0, setCookie.c_str());
        QCOMPARE(attributes(setCookie), expected);

        // Signing out clears the cookie with the same attributes, or a browser would keep the old one.
        const httplib::Headers withCookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
        // The personal page is opened first because signing out is a form like the others and
        // needs the session's token from a page.
        auto my = client().Get("/my", withCookie);
        QVERIFY(my);
        auto out = client().Post("/signout", withCookie, "form_token=" + formToken(my->body),
                                 "application/x-www-form-urlencoded");
        QVERIFY(out);
        QCOMPARE(out->status, 303);
        const std::string cleared = out->get_header_value("Set-Cookie");
        QVERIFY2(cleared.rfind("veror_session=;", 0) == 0, cleared.c_str());
        // Only the lifetime changes when the cookie is cleared. Position 1 is Max-Age in the list
        // above, so a new attribute in front of it would have to move this index.
        expected[1] = "Max-Age=0";
        QCOMPARE(attributes(cleared), expected);
        // Sends the old cookie again, as a browser that ignored the clearing would. The sign-in
        // form in the answer shows that the session has ended in the service itself.
        auto after = client().Get("/my", withCookie);
        QVERIFY(after);
        QVERIFY(after->body.find("action=\"/signin\"") != std::string::npos);
    }

    void passwordsAreCheckedWhenAccountsAreMade() {
        // The rules for logins and passwords hold for accounts made by the administrator as well
        // as for the sign-up form. They throw std::invalid_argument, which other tests use to find
        // out whether an account exists.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, service->addAccount("dave", "short"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, service->addAccount("../x", "long enough"));
        service->addAccount("dave", "long enough");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, service->addAccount("dave", "another one"));
        // An account made through createAccount has no password yet; the administrator may give it one,
        // but nobody can claim it by signing up.
        auto claim = postAsPage("/signup", "login=alice&password=takeover1");
        QVERIFY(claim);
        QCOMPARE(claim->status, 409);
        QVERIFY(setCookie(*claim, "veror_session").empty());
        service->addAccount("alice", "alice's own");
        // The password is "alice's own"; in a form the apostrophe is written %27 and the space as
        // a plus sign.
        QVERIFY(!signIn("alice", "alice%27s+own").empty());
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, service->issueToken("nobody"));
        QCOMPARE(service->issueToken("dave").size(), std::size_t(32));
    }

    // Follows a person through the whole way a program gets its token: no session, sign-up,
    // consent, the token in the redirect, use of the token, revocation and signing out. Each step
    // uses what the one before it returned, so the order matters throughout.
    void signUpThenGrantGivesTheProgramAToken() {
        service.reset();
        TestService::Options options;
        options.clientId = "5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f";
        service = std::make_unique<photoservice::TestService>(options);
        service->start();
        const std::string authorize =
            "/authorize?response_type=token&client_id=5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f"
            "&state=a%20b";

        // Not signed in: the sign-in form, which leads back here.
        auto page = client().Get(authorize.c_str());
        QVERIFY(page);
        QCOMPARE(page->status, 200);
        QVERIFY(page->body.find("<title>Авторизация</title>") != std::string::npos);
        QVERIFY(page->body.find("name=\"password\"") != std::string::npos);
        QVERIFY(page->body.find("action=\"/signin\"") != std::string::npos);
        // The first address names a client that is not registered and the second asks for another
        // response type. Both must stop with 400 before any form is shown.
        for (const char* unknown :
             {"/authorize?response_type=token&client_id=0000",
              "/authorize?response_type=code&client_id=5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f"}) {
            auto refused = client().Get(unknown);
            QVERIFY(refused);
            QCOMPARE(refused->status, 400);
        }

        // The whole authorize address travels as the value of one field, so it is percent-encoded;
        // otherwise its "&client_id=" and "&state=" would be read as further fields of the form.
        auto signUp = postAsPage("/signup", "login=carol&password=secret+words&next=" +
                                                QUrl::toPercentEncoding(q(authorize)).toStdString());
        QVERIFY(signUp);
        QCOMPARE(signUp->status, 303);
        // The client library percent-decodes Location headers as it reads them.
        QCOMPARE(q(signUp->get_header_value("Location")), q(authorize).replace("%20", " "));
        const std::string cookie = setCookie(*signUp, "veror_session");
        QVERIFY(!cookie.empty());
        httplib::Headers withCookie = {{"Cookie", cookie}};

        auto grant = client().Get(authorize.c_str(), withCookie);
        QVERIFY(grant);
        QCOMPARE(grant->status, 200);
        QVERIFY(grant->body.find("Разрешить доступ") != std::string::npos);
        // The page asks in the program's registered name; the client id it came with means nothing to a
        // person, so only the form carries it back.
        QVERIFY(grant->body.find("Программа <b id=\"program\">Kvorbel</b> просит доступ") !=
                std::string::npos);
        QCOMPARE(visibleText(grant->body).count("5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f"), 0);
        QVERIFY(grant->body.find("name=\"client_id\" value=\"5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f\"") !=
                std::string::npos);
        QVERIFY(grant->body.find("action=\"/authorize/allow\"") != std::string::npos);
        const std::string form = formToken(grant->body);
        QCOMPARE(form.size(), std::size_t(64));

        // Allowing takes the session and the form's own token: a page of another site has neither.
        const std::string fields = "client_id=5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f&state=a+b&form_token=";
        // Three ways to fail: the right token without a session, a session with a wrong token of
        // the right length, and a session with an empty token. The right form is sent afterwards
        // and works, so refusals do not use up the token.
        const std::vector<std::pair<httplib::Headers, std::string>> refusals = {
            {{}, fields + form}, {withCookie, fields + std::string(64, '0')}, {withCookie, fields}};
        for (const auto& [headers, body] : refusals) {
            auto refused =
                client().Post("/authorize/allow", headers, body, "application/x-www-form-urlencoded");
            QVERIFY(refused);
            QCOMPARE(refused->status, 403);
            QVERIFY(!refused->has_header("Location"));
        }
        // Opening an address must not grant anything, since a link or an image on any page can
        // make a browser do that. Only POST is known at this address.
        auto byGet = client().Get("/authorize/allow?login=carol&client_id=5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f");
        QVERIFY(byGet);
        QCOMPARE(byGet->status, 404);

        auto allow =
            client().Post("/authorize/allow", withCookie, fields + form, "application/x-www-form-urlencoded");
        QVERIFY(allow);
        QCOMPARE(allow->status, 302);
        const QString location = q(allow->get_header_value("Location"));
        // The token comes after "#", in the fragment, which browsers do not send to servers. It
        // has 32 characters and lasts 31536000 seconds, which is 365 days. The state reads "a b"
        // here for the same reason as above: the library has decoded it.
        const auto match = QRegularExpression("^http://[^/]+/oauth/done#access_token=([a-z0-9]{32})"
                                              "&token_type=bearer&expires_in=31536000&state=a b$")
                               .match(location);
        QVERIFY2(match.hasMatch(), qPrintable(location));
        const std::string granted = match.captured(1).toStdString();

        auto me = client().Get("/api/me/", auth(granted));
        QVERIFY(me);
        QCOMPARE(me->status, 200);
        QCOMPARE(child(child(parse(me->body), 0), 1).attribute("href"),
                 q(base() + "/api/users/carol/albums/"));

        // The personal page lists the albums and the token, which can be revoked there.
        service->addAlbum("carol", "Море <2024>");
        auto my = client().Get("/my", withCookie);
        QVERIFY(my);
        QCOMPARE(my->status, 200);
        QVERIFY(my->body.find("Море &lt;2024&gt;") != std::string::npos);
        QVERIFY(my->body.find("<td class=\"program\">Kvorbel</td>") != std::string::npos);
        // The personal page names the program but does not show its client id anywhere, in text or
        // markup.
        QVERIFY(my->body.find("5f0c3a8e9b214d7c8e6a1f2b3c4d5e6f") == std::string::npos);
        QVERIFY(my->body.find("<script") == std::string::npos);
        const auto idAt = my->body.find("name=\"token_id\" value=\"");
        QVERIFY(idAt != std::string::npos);
        // 23 is the length of the text searched for above, so the id runs from there to the next
        // quote. The number has to change together with that text.
        const std::string tokenId = my->body.substr(idAt + 23, my->body.find('"', idAt + 23) - idAt - 23);
        auto revoke = client().Post("/my/tokens/revoke", withCookie,
                                    "token_id=" + tokenId + "&form_token=" + formToken(my->body),
                                    "application/x-www-form-urlencoded");
        QVERIFY(revoke);
        QCOMPARE(revoke->status, 303);
        auto after = client().Get("/api/me/", auth(granted));
        QVERIFY(after);
        // Revoking takes effect at once: the same header that gave 200 a moment ago is now
        // refused.
        QCOMPARE(after->status, 401);

        // Signing out ends the session.
        auto signOut = client().Post("/signout", withCookie, "form_token=" + formToken(my->body),
                                     "application/x-www-form-urlencoded");
        QVERIFY(signOut);
        // The old cookie is sent again, and the authorize address shows the sign-in form and not
        // the consent page.
        auto again = client().Get(authorize.c_str(), withCookie);
        QVERIFY(again);
        QVERIFY(again->body.find("action=\"/signin\"") != std::string::npos);

        // The request log keeps the form, but not the password.
        bool signUpLogged = false;
        // Looks at every logged body, not just the sign-up's, so the password must not have
        // slipped in through any other request. The flag then proves that the sign-up was logged,
        // with "*" in place of the password; an empty log would pass the first check too.
        for (const auto& request : service->requests()) {
            QVERIFY(request.body.find("secret") == std::string::npos);
            signUpLogged = signUpLogged || (request.path == "/signup" &&
                                            request.body.find("login=carol&password=*&next=") == 0);
        }
        QVERIFY(signUpLogged);
    }

    // The "next" value can come from a link on any page, so it may lead only to certain addresses
    // of this service. Whatever else it holds, the sign-in itself still succeeds and goes to the
    // personal page.
    void signInLeadsOnlyToPagesOfThisSite_data() {
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("location");
        QTest::newRow("personal page") << "%2Fmy"
                                       << "/my";
        QTest::newRow("authorize") << "%2Fauthorize%3Fx%3D1"
                                   << "/authorize?x=1";
        QTest::newRow("other site") << "http%3A%2F%2Fevil.example%2F"
                                    << "/my";
        // An address that starts with two slashes keeps the scheme but names another host. A check
        // for a leading slash alone would let it pass.
        QTest::newRow("scheme-relative") << "%2F%2Fevil.example%2Fauthorize%3F"
                                         << "/my";
        // Decoded, the value holds a line break. Copied into the Location header it would end that
        // line and start a header of its own.
        QTest::newRow("header injection") << "%2Fauthorize%3F%0D%0ASet-Cookie%3A+x"
                                          << "/my";
    }
    void signInLeadsOnlyToPagesOfThisSite() {
        QFETCH(QString, next);
        QFETCH(QString, location);
        service->addAccount("dave", "correct horse");
        auto res = postAsPage("/signin", "login=dave&password=correct+horse&next=" + next.toStdString());
        QVERIFY(res);
        QCOMPARE(res->status, 303);
        QCOMPARE(q(res->get_header_value("Location")), location);
    }

    // Every form that changes something is taken only from this site's own page: with the page's token
    // (before sign-in the one in the form's cookie, after it the session's) and, when the browser names
    // the page the form came from, from this origin. Each row posts one form once; a refused form changes
    // nothing.
    void formsAreTakenOnlyFromThisSitesPages_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("origin");  // "self" = the service's own; "" = none sent
        QTest::addColumn<QString>("referer"); // likewise
        QTest::addColumn<QString>("token");   // "right", "none" or "another" (a real one of another browser)
        QTest::addColumn<bool>("accepted");
        // Five forms with six rows each, and four more for sign-in alone, make 34 rows. The form's
        // name is part of the row's name because Qt Test needs row names to be told apart.
        for (const QString form : {"signin", "signup", "signout", "allow", "revoke"}) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s: %s", qPrintable(form), name);
            };
            row("from its page") << form << "self"
                                 << ""
                                 << "right" << true;
            row("Referer only, of this site") << form << ""
                                              << "self/signin"
                                              << "right" << true;
            row("without a token") << form << "self"
                                   << ""
                                   << "none" << false;
            // The token is real but was handed to another browser, so a service that checked
            // merely whether it had issued the token would accept it.
            row("another browser's token") << form << "self"
                                           << ""
                                           << "another" << false;
            row("from another site") << form << "http://evil.example"
                                     << ""
                                     << "right" << false;
            row("Referer of another site") << form << ""
                                           << "http://evil.example/page"
                                           << "right" << false;
        }
        // Browsers send the word "null" as Origin when the page has none they can name, as in a
        // sandboxed frame. It must count as foreign, not as a missing header.
        QTest::newRow("signin: opaque origin") << "signin"
                                               << "null"
                                               << ""
                                               << "right" << false;
        // Scheme, host and port make up an origin together. This row changes the port and the next
        // one the scheme, and each is enough for a refusal.
        QTest::newRow("signin: same host, another port") << "signin"
                                                         << "http://127.0.0.1:1"
                                                         << ""
                                                         << "right" << false;
        QTest::newRow("signin: https instead of http") << "signin"
                                                       << "https-self"
                                                       << ""
                                                       << "right" << false;
        // When both headers come, Origin decides. A Referer that names this site does not make up
        // for it.
        QTest::newRow("signin: Origin of another site beside a Referer of this one") << "signin"
                                                                                     << "http://evil.example"
                                                                                     << "self/signin"
                                                                                     << "right" << false;
    }
    void formsAreTakenOnlyFromThisSitesPages() {
        QFETCH(QString, form);
        QFETCH(QString, origin);
        QFETCH(QString, referer);
        QFETCH(QString, token);
        QFETCH(bool, accepted);
        service->addAccount("dave", "correct horse");
        // Two sessions of the same account. The form token taken from the second is the "another"
        // one for the forms used after sign-in, so a token must fit the session and not just the
        // user.
        const std::string session = signIn("dave", "correct+horse");
        const std::string otherSession = signIn("dave", "correct+horse");
        QVERIFY(!session.empty() && !otherSession.empty());
        // Issued before the personal page is opened, because the page has to list it: the id that
        // the revoke form needs is read from there.
        const std::string apiToken = service->issueToken("dave");
        auto my = client().Get("/my", {{"Cookie", session}});
        auto otherMy = client().Get("/my", {{"Cookie", otherSession}});
        QVERIFY(my && otherMy);
        const auto idAt = my->body.find("name=\"token_id\" value=\"");
        QVERIFY(idAt != std::string::npos);
        const std::string tokenId = my->body.substr(idAt + 23, my->body.find('"', idAt + 23) - idAt - 23);

        const bool beforeSignIn = form == "signin" || form == "signup";
        const FormPass pass = formPass();
        const FormPass otherPass = formPass();
        // If the two tokens were equal, the rows with another browser's token would prove nothing.
        QVERIFY(!pass.token.empty() && !otherPass.token.empty() && pass.token != otherPass.token);
        // Signing out needs no field of its own; "x=1" is there so that the token can be appended
        // with "&" like everywhere else.
        std::string fields = form == "signin"   ? "login=dave&password=correct+horse&next=%2Fmy"
                             : form == "signup" ? "login=newbie&password=long+enough"
                             : form == "allow"  ? "client_id=kvorbel-test"
                             : form == "revoke" ? "token_id=" + tokenId
                                                : "x=1";
        if (token != "none") {
            const bool right = token == "right";
            // Takes the token from where the form's own page would: the sign-in page's hidden
            // field before there is a session, the personal page afterwards.
            fields += "&form_token=" + (beforeSignIn ? (right ? pass : otherPass).token
                                                     : formToken((right ? my : otherMy)->body));
        }
        const auto address = [this](const QString& which) {
            // Rows cannot know the port, so "self" is replaced here: "self/signin" becomes the
            // service's address followed by "/signin", and "self" alone just the address. Other
            // values are sent as written.
            if (which.startsWith("self"))
                return base() + which.mid(4).toStdString();
            if (which == "https-self")
                return "https://" + service->hostPort();
            return which.toStdString();
        };
        // The cookie is the right one in every row. When a row expects a refusal, the cause is
        // therefore the token or the named origin.
        httplib::Headers headers = {{"Cookie", beforeSignIn ? pass.cookie : session}};
        if (!origin.isEmpty())
            headers.emplace("Origin", address(origin));
        if (!referer.isEmpty())
            headers.emplace("Referer", address(referer));
        auto res = client().Post(("/" + (form == "revoke"  ? "my/tokens/revoke"
                                         : form == "allow" ? "authorize/allow"
                                                           : form)
                                            .toStdString())
                                     .c_str(),
                                 headers, fields, "application/x-www-form-urlencoded");
        QVERIFY(res);

        if (!accepted) {
            // The status alone would not show that nothing happened, so the refused reply must
            // neither redirect nor set a session, and it has to tell the person why.
            QCOMPARE(res->status, 403);
            QVERIFY(!res->has_header("Location"));
            QVERIFY(setCookie(*res, "veror_session").empty());
            const QString text = visibleText(res->body);
            QVERIFY2(text.contains("Запрос отклонён") || text.contains("устарела"), qPrintable(text));
        }
        // What the form would change, looked at afterwards.
        if (form == "signin") {
            if (accepted)
                QCOMPARE(res->status, 303);
            QCOMPARE(!setCookie(*res, "veror_session").empty(), accepted);
        } else if (form == "signup") {
            if (accepted)
                QCOMPARE(res->status, 303);
            bool made = true;
            try {
                // issueToken() throws for an account that does not exist, which makes it a way to
                // ask whether the sign-up took place.
                service->issueToken("newbie");
            } catch (const std::invalid_argument&) {
                made = false;
            }
            QCOMPARE(made, accepted);
        } else if (form == "signout") {
            if (accepted)
                QCOMPARE(res->status, 303);
            auto after = client().Get("/my", {{"Cookie", session}});
            QVERIFY(after);
            // That heading stands on the page of a signed-in user. It has to be there exactly when
            // the sign-out was refused.
            QCOMPARE(after->body.find("<h1>Мои фотографии</h1>") != std::string::npos, !accepted);
        } else if (form == "allow") {
            if (accepted) {
                QCOMPARE(res->status, 302);
                QVERIFY(res->get_header_value("Location").find("#access_token=") != std::string::npos);
            }
            auto after = client().Get("/my", {{"Cookie", session}});
            QVERIFY(after);
            // Allowing puts a row with the program's name on the personal page. The token issued
            // directly at the start must not appear under that name, or the refused rows would
            // fail.
            QCOMPARE(after->body.find("<td class=\"program\">Kvorbel</td>") != std::string::npos, accepted);
        } else if (form == "revoke") {
            if (accepted)
                QCOMPARE(res->status, 303);
            auto me = client().Get("/api/me/", auth(apiToken));
            QVERIFY(me);
            // The token itself is tried, as the page could stop listing it while it still worked.
            QCOMPARE(me->status, accepted ? 401 : 200);
        }
    }

    // A host may keep sign-up to its administrator: the page says so, a posted form makes nothing, and
    // the sign-in page offers no way there.
    void signUpMayBeClosed_data() {
        QTest::addColumn<bool>("open");
        QTest::newRow("open") << true;
        QTest::newRow("closed") << false;
    }
    void signUpMayBeClosed() {
        QFETCH(bool, open);
        service.reset();
        TestService::Options options;
        options.signUpOpen = open;
        service = std::make_unique<photoservice::TestService>(options);
        service->start();

        auto signInPage = client().Get("/signin");
        QVERIFY(signInPage);
        // The link is looked for in the markup and without its closing quote, so an address with
        // parameters behind it is found too.
        QCOMPARE(signInPage->body.find("href=\"/signup") != std::string::npos, open);
        auto page = client().Get("/signup");
        QVERIFY(page);
        // The closed page is an ordinary page with an explanation, not an error; only a posted
        // form is answered with 403.
        QCOMPARE(page->status, 200);
        QCOMPARE(visibleText(page->body).contains("Регистрация закрыта"), !open);
        QCOMPARE(page->body.find("action=\"/signup\"") != std::string::npos, open);

        // Goes through postAsPage(), so the token and the origin are right and the refusal can
        // only be due to sign-up being closed.
        auto posted = postAsPage("/signup", "login=newbie&password=long+enough");
        QVERIFY(posted);
        QCOMPARE(posted->status, open ? 303 : 403);
        QCOMPARE(setCookie(*posted, "veror_session").empty(), !open);
        if (!open)
            QVERIFY(visibleText(posted->body).contains("Регистрация закрыта"));
        bool made = true;
        try {
            service->issueToken("newbie");
        } catch (const std::invalid_argument&) {
            made = false;
        }
        QCOMPARE(made, open);
    }

    // A login differs from another by more than letter case: "Dave" cannot be made beside "dave", and
    // either spelling signs in to the one account, which keeps its own spelling.
    void loginsAreOneWhateverTheLetterCase_data() {
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("typed");
        QTest::newRow("capital first") << "dave"
                                       << "Dave";
        QTest::newRow("all capitals") << "dave"
                                      << "DAVE";
        QTest::newRow("stored with capitals") << "DaVe"
                                              << "dave";
    }
    // One account is approached under another spelling in three ways: taking the name, signing in,
    // and signing in with the password of the refused sign-up.
    void loginsAreOneWhateverTheLetterCase() {
        QFETCH(QString, existing);
        QFETCH(QString, typed);
        service->addAccount(existing.toStdString(), "correct horse");
        auto taken = postAsPage("/signup", "login=" + typed.toStdString() + "&password=another+one");
        QVERIFY(taken);
        QCOMPARE(taken->status, 409);
        QVERIFY(visibleText(taken->body).contains("Этот логин уже занят."));
        QVERIFY(setCookie(*taken, "veror_session").empty());

        const std::string session = signIn(typed.toStdString(), "correct+horse");
        QVERIFY(!session.empty());
        auto my = client().Get("/my", {{"Cookie", session}});
        QVERIFY(my);
        // The page shows the spelling the account was made with, even though the other one was
        // typed to sign in.
        QVERIFY2(my->body.find("Пользователь <b>" + existing.toStdString() + "</b>") != std::string::npos,
                 my->body.c_str());
        // The refused sign-up must not have changed the existing account's password to its own.
        QVERIFY(signIn(typed.toStdString(), "another+one").empty());
    }

    // Wrong guesses at one login are slowed down: past the free ones the form is answered with 429 and
    // Retry-After, for the right password too, and no session is made.
    void wrongGuessesAreSlowedDown() {
        service->addAccount("dave", "correct horse");
        // Five wrong guesses are free, and each still gets the usual 403. Each guess is a
        // different password, as somebody trying out a list would send them.
        for (int i = 0; i < 5; ++i) {
            auto wrong = postAsPage("/signin", "login=dave&password=wrong+guess" + std::to_string(i));
            QVERIFY(wrong);
            QCOMPARE(wrong->status, 403);
        }
        for (const char* password : {"wrong+guess", "correct+horse"}) {
            // The login is now in capitals, yet it meets the count built up under "dave": guesses
            // are counted for the account and cannot be spread over spellings. The right password
            // is refused too, so the reply does not confirm it.
            auto refused = postAsPage("/signin", std::string("login=DAVE&password=") + password);
            QVERIFY(refused);
            QCOMPARE(refused->status, 429);
            const std::string retryAfter = refused->get_header_value("Retry-After");
            // The emptiness check comes first because std::stoi() throws on an empty string.
            QVERIFY2(!retryAfter.empty() && std::stoi(retryAfter) >= 1, retryAfter.c_str());
            QVERIFY(setCookie(*refused, "veror_session").empty());
            QVERIFY(visibleText(refused->body).contains("Слишком много неудачных попыток входа"));
        }
    }

    // The text a browser reads from a piece of HTML source: character references become characters.
    static QString htmlText(const QString& source) {
        static const QRegularExpression reference("&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);");
        QString text;
        qsizetype at = 0;
        // Copies the text between two references as it stands, then the character the reference
        // means. "a&amp;b" gives "a", "&" and "b". The result is not searched again, so "&amp;lt;"
        // becomes "&lt;" and not "<", as in a browser.
        for (auto it = reference.globalMatch(source); it.hasNext();) {
            const auto m = it.next();
            text += source.mid(at, m.capturedStart() - at);
            const QString name = m.captured(1);
            static const QHash<QString, QChar> named = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (named.contains(name)) {
                text += named.value(name);
            } else {
                // "#x41" is read in base 16 after two characters are dropped, "#65" in base 10
                // after one; both give 65, the letter A. The pattern admits digits alone there, so
                // the conversion has something to read.
                const char32_t c =
                    name.startsWith("#x") ? name.mid(2).toUInt(nullptr, 16) : name.mid(1).toUInt();
                text += QString::fromUcs4(&c, 1);
            }
            at = m.capturedEnd();
        }
        return text + source.mid(at);
    }

    // Text from users and from links, shown on the service's pages. Each row reads the text back from
    // the place it lands, as a browser would, and finds it whole: a quote that ended an attribute there
    // would let the text add attributes of its own (an onmouseover script), a "<" would open a tag.
    void userTextStaysInItsPlaceOnPages_data() {
        // The "before" column is a regular expression, because an href in front of the text
        // differs from run to run; "after" is compared literally. For text in an attribute "after"
        // is the quote that ends it.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("before"); // a pattern for the markup right before the text
        QTest::addColumn<QString>("after");  // the markup right after it
        const QString title = "Tom & \"Jerry\" <b>";
        // This text would end the attribute it stands in and add another one if the quote were
        // copied as it is. The "&" and "<" cover the other two characters that need escaping.
        const QString name = "x\" onmouseover=\"alert(1) & <i>.jpg";
        const QString script = "x\" onmouseover=\"alert(1)";
        const QString next = "/authorize?x\" onmouseover=\"alert(1)";
        const QString hiddenNext = "name=\"next\" value=\"";
        QTest::newRow("album title on its page") << "album" << title << "<h1>"
                                                 << "</h1>";
        QTest::newRow("album title on a photo's page")
            << "photo in album" << title << "<a id=\"album\" href=\"[^\"]*\">"
            << "</a>";
        QTest::newRow("album title on the personal page") << "my" << title << "<li><a href=\"[^\"]*\">"
                                                          << "</a>";
        // Both attributes are searched in one pattern, so the name is checked in each place where
        // the grid shows it.
        QTest::newRow("photo name in its album's grid") << "album of photo" << name << " (?:alt|title)=\""
                                                        << "\"";
        QTest::newRow("photo name on its page") << "photo" << name << " alt=\""
                                                << "\"";
        QTest::newRow("next on the sign-in page") << "signin" << next << hiddenNext << "\"";
        QTest::newRow("next on the sign-up page") << "signup" << next << hiddenNext << "\"";
        QTest::newRow("next after a wrong password") << "wrong password" << next << hiddenNext << "\"";
        const QString loginField = "id=\"login\" name=\"login\" autocomplete=\"username\" value=\"";
        QTest::newRow("login after a wrong password")
            << "wrong login" << script + " <i>" << loginField << "\"";
        QTest::newRow("login after a refused sign-up")
            << "sign-up login" << script + " <i>" << loginField << "\"";
        QTest::newRow("program name on the grant page") << "program name" << title << "<b id=\"program\">"
                                                        << "</b>";
        // Before signing in, the authorize address as sent, quote and all, becomes the form's way back.
        QTest::newRow("authorize address before signing in")
            << "authorize"
            << "/authorize?response_type=token&client_id=c&state=x\"onmouseover=\"alert(1)" << hiddenNext
            << "\"";
        QTest::newRow("state on the grant page") << "grant state" << script << "name=\"state\" value=\""
                                                 << "\"";
        QTest::newRow("client on the grant page") << "grant client" << script << "name=\"client_id\" value=\""
                                                  << "\"";
    }
    // Works in two halves. The first brings the text onto the page the row names, by the way a
    // user or a link would, and keeps the reply's status and body; the second finds every place
    // where the text should be and reads it back.
    void userTextStaysInItsPlaceOnPages() {
        QFETCH(QString, page);
        QFETCH(QString, text);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const std::string t = text.toStdString();
        // The same text for places that take it encoded: query strings, form fields and the Slug
        // header.
        const std::string encoded = QUrl::toPercentEncoding(text).toStdString();
        service->addAccount("dave", "correct horse");
        const httplib::Headers signedIn = {{"Cookie", signIn("dave", "correct+horse")}};
        int status = 0; // 0 when no reply came
        std::string body;
        // Without a reply the status stays 0, which equals none of the expected ones, so the
        // comparison below reports it.
        const auto take = [&](const httplib::Result& res) {
            if (res) {
                status = res->status;
                body = res->body;
            }
        };
        if (page == "album") {
            const std::string album = service->addAlbum("alice", t);
            take(client().Get(service->albumPagePath(album).c_str()));
        } else if (page == "my") {
            service->addAlbum("dave", t);
            take(client().Get("/my", signedIn));
        } else if (page == "photo in album" || page == "album of photo" || page == "photo") {
            const std::string albumTitle = page == "photo in album" ? t : "A";
            const std::string album = service->addAlbum("alice", albumTitle);
            QVERIFY(service->setAlbumListed(album, true)); // so that its photos' pages name it
            httplib::Headers headers = auth(token);
            headers.emplace("Slug", page == "photo in album" ? "a.jpg" : encoded);
            auto uploaded = client().Post(
                ("/api/users/alice/album/" + album.substr(album.size() - 6) + "/photos/").c_str(), headers,
                tinyJpeg, "image/jpeg");
            QVERIFY(uploaded);
            QCOMPARE(uploaded->status, 201);
            const auto photos = service->photos("alice", albumTitle);
            QCOMPARE(photos.size(), std::size_t(1));
            // Makes sure that the name was stored whole. If the service had shortened it, the
            // search on the page would fail for a reason that has nothing to do with escaping.
            if (page != "photo in album")
                QCOMPARE(q(photos[0].filename), text);
            take(page == "album of photo"
                     ? client().Get(service->albumPagePath(album).c_str())
                     : client().Get(("/users/alice/view/" + photos[0].id + "/").c_str()));
        } else if (page == "signin" || page == "signup") {
            take(client().Get(("/" + page.toStdString() + "?next=" + encoded).c_str()));
        } else if (page == "wrong password") {
            take(postAsPage("/signin", "login=dave&password=wrong+horse&next=" + encoded));
        } else if (page == "wrong login") {
            take(postAsPage("/signin", "login=" + encoded + "&password=wrong+horse"));
        } else if (page == "sign-up login") {
            take(postAsPage("/signup", "login=" + encoded + "&password=short"));
        } else if (page == "program name") {
            // The program's name is fixed when the service is built, so this row needs a new one.
            // The account and session made above went with the old service and are made again.
            service.reset();
            TestService::Options options;
            options.clientName = t;
            service = std::make_unique<photoservice::TestService>(options);
            service->start();
            service->addAccount("dave", "correct horse");
            take(client().Get("/authorize?response_type=token&client_id=c",
                              {{"Cookie", signIn("dave", "correct+horse")}}));
        } else if (page == "grant state") {
            take(client().Get(("/authorize?response_type=token&client_id=c&state=" + encoded).c_str(),
                              signedIn));
        } else if (page == "grant client") {
            take(client().Get(("/authorize?response_type=token&client_id=" + encoded).c_str(), signedIn));
        } else if (page == "authorize") {
            // Sent by hand, so that the quotes reach the service as they are, not percent-encoded.
            const std::string reply = rawExchange(service->port(), "GET " + t +
                                                                       " HTTP/1.1\r\nHost: x\r\nConnection: "
                                                                       "close\r\n\r\n");
            const auto headerEnd = reply.find("\r\n\r\n");
            QVERIFY2(reply.rfind("HTTP/1.1 ", 0) == 0 && headerEnd != std::string::npos, reply.c_str());
            // The status line starts with "HTTP/1.1 ", nine characters, and the three digits of
            // the status follow.
            status = std::stoi(reply.substr(9, 3));
            body = reply.substr(headerEnd + 4);
        }
        // A refused sign-in gives 403 and a sign-up with unusable fields 400. The text has to be
        // in its place on those pages as well, since they show what was typed again.
        QCOMPARE(status, page == "wrong password" || page == "wrong login" ? 403
                         : page == "sign-up login"                         ? 400
                                                                           : 200);

        const QString html = q(body);
        int places = 0;
        // The text runs from the end of the markup in front to the first "after" behind it. Were a
        // quote of the text left unescaped, that would be the first one found, the piece would
        // stop there, and the comparison with the whole text would fail.
        for (auto it = QRegularExpression(before).globalMatch(html); it.hasNext(); ++places) {
            const auto m = it.next();
            const auto end = html.indexOf(after, m.capturedEnd());
            QVERIFY(end >= 0);
            const QString source = html.mid(m.capturedEnd(), end - m.capturedEnd());
            QVERIFY2(!source.contains('<'), qPrintable(source));
            QCOMPARE(htmlText(source), text);
        }
        // With no place found the loop checks nothing, so that must fail too: it means the page's
        // markup no longer fits the pattern.
        QVERIFY2(places > 0, qPrintable(html));
        // Guards the rest of the page: the text may not appear unescaped anywhere else either.
        QVERIFY2(!html.contains(text), qPrintable(html));
    }

    // A fault replaces the reply to requests whose path starts with the given text, one time
    // unless "times" says otherwise. After that the service answers normally again without being
    // told.
    void statusAndRedirectFaults() {
        Fault status;
        status.status = 503;
        // Given without the slash at the end, the text still matches the request for "/api/me/",
        // because just the beginning of the path is compared.
        service->setFault("/api/me", status);
        auto res = client().Get("/api/me/", auth(token));
        QVERIFY(res);
        QCOMPARE(res->status, 503);
        res = client().Get("/api/me/", auth(token));
        QVERIFY(res);
        QCOMPARE(res->status, 200); // used up

        Fault redirect;
        redirect.redirectTo = "http://127.0.0.2:9/elsewhere";
        redirect.times = 2;
        service->setFault("/api/users/", redirect);
        for (int i = 0; i < 2; ++i) {
            res = client().Get("/api/users/alice/albums/");
            QVERIFY(res);
            QCOMPARE(res->status, 302);
            QCOMPARE(q(res->get_header_value("Location")), QString("http://127.0.0.2:9/elsewhere"));
        }
        res = client().Get("/api/users/alice/albums/");
        QVERIFY(res);
        QCOMPARE(res->status, 200);

        // A status fault on creation leaves the account unchanged.
        status.status = 500;
        // With -1 the fault does not wear off; it holds for all three requests and ends with
        // clearFaults().
        status.times = -1;
        service->setFault("/api/users/alice/albums/", status);
        for (int i = 0; i < 3; ++i) {
            res = client().Post("/api/users/alice/albums/", auth(token), albumEntryBody("x"),
                                "application/atom+xml");
            QVERIFY(res);
            QCOMPARE(res->status, 500);
        }
        // Three creations were answered with 500 and none took place, so the fault comes before
        // the service does its work. The reply faults in replyFaults() differ in this.
        QVERIFY(service->albumTitles("alice").empty());
        service->clearFaults();
        res = client().Post("/api/users/alice/albums/", auth(token), albumEntryBody("x"),
                            "application/atom+xml");
        QVERIFY(res);
        QCOMPARE(res->status, 201);
    }

    void replyFaults_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("malformed") << "malformed";
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("stripHref") << "stripHref";
    }
    void replyFaults() {
        QFETCH(QString, kind);
        const std::string albumId = service->addAlbum("alice", "A");
        // A reply without a fault, kept for comparison. The truncated and stripped replies are
        // judged against it, so the feed must read the same in both requests.
        auto normal = client().Get("/api/users/alice/albums/");
        QVERIFY(normal);
        Fault fault;
        // Each row sets one of the three flags and leaves the others false.
        fault.malformed = kind == "malformed";
        fault.truncated = kind == "truncated";
        fault.stripHref = kind == "stripHref";
        service->setFault("/api/users/alice/album", fault); // also matches ".../albums/"
        auto res = client().Get("/api/users/alice/albums/");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        if (kind == "malformed") {
            QCOMPARE(res->body, std::string("<html>not xml\n"));
            QVERIFY(parse(res->body).isNull());
        } else if (kind == "truncated") {
            // The cut is at half the length, rounded down, and the status is still 200: the client
            // learns of it only because the XML does not end.
            QCOMPARE(res->body, normal->body.substr(0, normal->body.size() / 2));
            QVERIFY(parse(res->body).isNull());
        } else {
            // Makes sure that there was something to strip; otherwise the next line would pass on
            // a feed that has no links anyway.
            QVERIFY(normal->body.find("href=") != std::string::npos);
            QVERIFY(res->body.find("href=") == std::string::npos);
            const QDomElement root = parse(res->body);
            // Six feed children and one album. The reply stays well-formed with its elements in
            // place, and only the addresses are missing.
            QCOMPARE(root.childNodes().count(), 7);
            QVERIFY(!child(root, 4).hasAttribute("href"));
        }
        // Reply faults apply to an upload too, which still takes place.
        service->setFault("/api/users/alice/album/", fault);
        res = upload(albumId, tinyJpeg);
        QVERIFY(res);
        // The malformed reply comes with 200 in place of 201, the other two keep the status. The
        // photo is stored in all three cases, so a client that tries again after such a reply
        // makes a second one.
        QCOMPARE(res->status, kind == "malformed" ? 200 : 201);
        QCOMPARE(service->photos("alice", "A").size(), std::size_t(1));
    }

    void droppedConnectionGivesNoReplyAtAll() {
        Fault fault;
        fault.drop = true;
        service->setFault("/api/me/", fault);
        const std::string request =
            "GET /api/me/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: OAuth " + token +
            "\r\n\r\n";
        // Sent over a plain socket to see that not one byte comes back; the HTTP library would
        // report any broken reply in the same way.
        QCOMPARE(rawExchange(service->port(), request), std::string());
        // The request was received and logged, which shows that the empty reply was a drop and not
        // a failed connection.
        QCOMPARE(service->requests().size(), std::size_t(1));

        service->setFault("/api/users/alice/album", fault);
        const std::string albumId = service->addAlbum("alice", "A");
        // The body is large, so the connection is dropped while or after much data is on its way.
        // What it contains does not matter, as the fault acts before the photo is looked at or
        // stored.
        auto res = upload(albumId, std::string(200000, 'x'));
        QVERIFY(!res);
        QVERIFY(service->photos("alice", "A").empty());
        // The next request is served normally.
        const std::string after = rawExchange(service->port(), request);
        // Sends the very request that was dropped before. Its fault has been used up by then, so
        // it is served.
        QVERIFY2(after.rfind("HTTP/1.1 200", 0) == 0, after.c_str());
    }

    void droppedMidBodyDeclaresMoreThanItSends() {
        auto normal = client().Get("/api/me/", auth(token));
        QVERIFY(normal);
        Fault fault;
        fault.dropMidBody = true;
        service->setFault("/api/me/", fault);
        const std::string reply = rawExchange(
            service->port(), "GET /api/me/ HTTP/1.1\r\nConnection: close\r\nHost: " + service->hostPort() +
                                 "\r\nAuthorization: OAuth " + token + "\r\n\r\n");
        // The blank line separates headers and body. The reply is taken apart by hand because the
        // library gives no access to a body shorter than announced.
        const auto headerEnd = reply.find("\r\n\r\n");
        QVERIFY(headerEnd != std::string::npos);
        QVERIFY(reply.rfind("HTTP/1.1 200", 0) == 0);
        const auto match = QRegularExpression("Content-Length: (\\d+)").match(q(reply.substr(0, headerEnd)));
        QVERIFY(match.hasMatch());
        const std::size_t declared = match.captured(1).toULongLong();
        const std::string body = reply.substr(headerEnd + 4);
        // The header announces the full length while half of it is sent. The client can therefore
        // tell that something is missing, unlike with the truncated reply, whose text is cut but
        // whose transfer is complete.
        QCOMPARE(declared, normal->body.size());
        QCOMPARE(body, normal->body.substr(0, declared / 2));

        service->setFault("/api/me/", fault);
        // Seen through the HTTP library, the same reply is no reply at all, and the half body is
        // not handed to the caller.
        QVERIFY(!client().Get("/api/me/", auth(token)));
    }

    void hugeReplyAndDelay() {
        Fault huge;
        // Three mebibytes and seven bytes, 3145735 in all. As this is no multiple of a usual
        // buffer size, the exact comparison covers the last, shorter piece as well.
        huge.hugeBytes = 3 * 1024 * 1024 + 7;
        service->setFault("/lastversion.txt", huge);
        auto res = client().Get("/lastversion.txt");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(res->body.size(), huge.hugeBytes);

        Fault delay;
        delay.delayMs = 300;
        service->setFault("/lastversion.txt", delay);
        // A steady clock is used because it does not jump when the system time is set. Only the
        // lower bound is checked, so a slow machine cannot fail the test.
        const auto started = std::chrono::steady_clock::now();
        res = client().Get("/lastversion.txt");
        QVERIFY(res);
        QVERIFY(std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(300));
        QCOMPARE(res->body, std::string("1.0.4582\r\n")); // then served normally
    }

    // Other tests judge a client by this log, so it has to keep requests as they were sent: query
    // and header values not decoded, the requests in their order, and the body byte for byte up to
    // the limit.
    void requestLogKeepsWhatWasSent() {
        service->clearRequests();
        httplib::Headers headers = auth(token);
        headers.emplace("X-Custom", "Значение");
        const std::string body = albumEntryBody("Журнал");
        auto res = client().Post("/api/users/alice/albums/?a=1&b=%20", headers, body, "application/atom+xml");
        QVERIFY(res);
        res = client().Get("/lastversion.txt");
        QVERIFY(res);
        const auto log = service->requests();
        QCOMPARE(log.size(), std::size_t(2));
        QCOMPARE(log[0].method, std::string("POST"));
        QCOMPARE(log[0].path, std::string("/api/users/alice/albums/"));
        // The "%20" stays encoded and the question mark belongs to neither path nor query.
        QCOMPARE(log[0].query, std::string("a=1&b=%20"));
        QCOMPARE(log[0].header("authorization"), "OAuth " + token);
        // Header names are found in any letter case, as HTTP has it: "X-Custom" was sent and
        // "X-CUSTOM" is asked for.
        QCOMPARE(log[0].header("X-CUSTOM"), std::string("Значение"));
        QCOMPARE(log[0].header("Content-Type"), std::string("application/atom+xml"));
        QVERIFY(log[0].hasHeader("content-length"));
        // The HTTP library adds entries such as REMOTE_ADDR to the headers of a request it
        // receives. The client did not send them, so the log must leave them out; the address has
        // a field of its own.
        QVERIFY(!log[0].hasHeader("REMOTE_ADDR"));
        QVERIFY(!log[0].hasHeader("X-Missing"));
        // A header that was not sent reads as an empty string, the same as one sent without a
        // value. hasHeader() tells the two apart.
        QCOMPARE(log[0].header("X-Missing"), std::string());
        QCOMPARE(log[0].body, body);
        QCOMPARE(log[0].remoteAddr, std::string("127.0.0.1"));
        QCOMPARE(log[1].method, std::string("GET"));
        QCOMPARE(log[1].path, std::string("/lastversion.txt"));

        // Multipart requests are logged with their own Content-Type and body; big bodies are cut.
        service->clearRequests();
        const std::string albumId = service->addAlbum("alice", "A");
        // A JPEG followed by padding, which image readers pass over.
        const std::string big =
            fixtures::encodedImage(4, 3, "jpeg") + std::string(photoservice::kLoggedBodyLimit + 12345, 'b');
        QVERIFY(upload(albumId, big));
        const auto uploads = service->requests();
        QCOMPARE(uploads.size(), std::size_t(1));
        QVERIFY(uploads[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0) == 0);
        // The log keeps the beginning of a long body, up to the limit, which is why the part's
        // headers can still be found in it. bodySize has the true length, larger than the photo
        // because of the form around it.
        QCOMPARE(uploads[0].body.size(), photoservice::kLoggedBodyLimit);
        QVERIFY(uploads[0].bodySize > big.size());
        QVERIFY(uploads[0].body.find("name=\"image\"") != std::string::npos);
        // The limit is one of the log and not of the upload: the photo is stored in full.
        QCOMPARE(service->photos("alice", "A").at(0).size, big.size());

        service->clearRequests();
        QVERIFY(service->requests().empty());
    }

    void dataDirectoryKeepsEverythingAcrossRestarts() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        // The bytes are not held in memory, so the images delivered later can come only from the
        // files in the data directory.
        options.keepPhotoBytes = false;
        std::string carolToken;
        std::string albumId;
        std::string photoId;
        const std::string bytes = fixtures::encodedImage(6, 4, "jpeg");
        {
            // The first service lives in a block of its own, so it is stopped and destroyed before
            // its database is read and before the second one opens the same directory.
            TestService first(options);
            first.start();
            carolToken = first.createAccount("carol");
            albumId = first.addAlbum("carol", "Летом & зимой");
            httplib::Client c("127.0.0.1", first.port());
            httplib::MultipartFormDataItems items = {{"image", bytes, "a.jpg", "image/jpeg"}};
            auto res =
                c.Post(("/api/users/carol/album/" + albumId.substr(albumId.size() - 6) + "/photos/").c_str(),
                       auth(carolToken), items);
            QVERIFY(res);
            QCOMPARE(res->status, 201);
            photoId = first.photos("carol", "Летом & зимой").at(0).id;
            QVERIFY(first.photos("carol", "Летом & зимой").at(0).bytes.empty()); // not kept in memory
            first.stop();
        }
        QFile database(dir.filePath("veror.sqlite3"));
        QVERIFY(database.open(QIODevice::ReadOnly));
        const QByteArray stored = database.readAll();
        // Finding the account's name shows that this file holds the records and that text in it
        // can be found by searching. That gives weight to the next line, where the token is not
        // found.
        QVERIFY(stored.contains("carol"));
        QVERIFY(!stored.contains(QByteArray::fromStdString(carolToken))); // only a hash is stored

        TestService second(options);
        second.start();
        QCOMPARE(second.albumTitles("carol"), std::vector<std::string>{"Летом & зимой"});
        httplib::Client c("127.0.0.1", second.port());
        // The token still works after the restart although it is not stored: the service can hash
        // what the client sends and compare the hashes.
        auto me = c.Get("/api/me/", auth(carolToken));
        QVERIFY(me);
        QCOMPARE(me->status, 200);
        auto image = c.Get(("/get/carol/" + photoId + "/orig.jpg").c_str());
        QVERIFY(image);
        QCOMPARE(image->status, 200);
        QCOMPARE(image->body, bytes);
        const auto photos = second.photos("carol", "Летом & зимой");
        QCOMPARE(photos.size(), std::size_t(1));
        QCOMPARE(photos[0].filename, std::string("a.jpg"));
        QVERIFY(photos[0].partHeaders.find("filename=\"a.jpg\"") != std::string::npos);
        const std::string next = second.addAlbum("carol", "Ещё");
        // Numbering must go on where the first service stopped. Starting over would give the new
        // album the id of the old one, and its photos with it.
        QVERIFY(next != albumId);
    }

    // The "state" file that earlier versions kept: one account with a token, an album, a photo.
    static QByteArray oldStateFile(const std::string& album = "100002") {
        return QByteArray::fromStdString("kvorbel-photo-service 1\ncounters 100003 1000005\naccount olga\n"
                                         "token olga " +
                                         photoservice::sha256Hex("0123456789abcdefghijklmnopqrstuv") +
                                         "\nalbum olga " + album +
                                         " 1700000000 %D0%9B%D0%B5%D1%82%D0%BE ~\n"
                                         "photo olga 100002 1000004 1700000100 5 a%20b.jpg image/jpeg ~\n");
    }

    static bool writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        // Counts as written only when every byte was taken, so a test does not go on with half a
        // file.
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    void stateFileIsImportedOnce() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath("photos"));
        QVERIFY(writeFile(dir.filePath("state"), oldStateFile()));
        // The photo's file is named after the number it has in the state file, with ".jpg" added,
        // and has the five bytes the record speaks of.
        QVERIFY(writeFile(dir.filePath("photos/1000004.jpg"), "bytes"));
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        // The first run imports. It then adds an album and puts the state file back under its old
        // name, so the second run finds records and state file side by side and must not import
        // again.
        for (int run = 0; run < 2; ++run) {
            TestService imported(options);
            imported.start();
            QVERIFY(!QFile::exists(dir.filePath("state")));
            QVERIFY(QFile::exists(dir.filePath("state.imported")));
            // Only the first title is compared here, since the second run has "Осень" as well. The
            // full list is checked at the end of that run.
            QCOMPARE(imported.albumTitles("olga").at(0), std::string("Лето"));
            const auto photos = imported.albumPhotos("urn:rivazu:veror:olga:album:100002");
            QCOMPARE(photos.size(), std::size_t(1));
            QCOMPARE(photos[0].id, std::string("1000004"));
            QCOMPARE(photos[0].filename, std::string("a b.jpg"));
            httplib::Client c("127.0.0.1", imported.port());
            auto me = c.Get("/api/me/", auth("0123456789abcdefghijklmnopqrstuv"));
            QVERIFY(me);
            QCOMPARE(me->status, 200);
            auto image = c.Get("/get/olga/1000004/orig");
            QVERIFY(image);
            QCOMPARE(image->body, std::string("bytes"));
            if (run == 0) {
                // Numbering goes on after the imported counters.
                QCOMPARE(imported.addAlbum("olga", "Осень"),
                         std::string("urn:rivazu:veror:olga:album:100003"));
                imported.stop();
                // As if the service had stopped between the import and the rename: not imported twice.
                QVERIFY(QFile::rename(dir.filePath("state.imported"), dir.filePath("state")));
                continue;
            }
            // A second import would have doubled "Лето" or lost "Осень". The state file has been
            // renamed again all the same, as the checks above saw.
            QCOMPARE(imported.albumTitles("olga"), (std::vector<std::string>{"Лето", "Осень"}));
        }
    }

    void badStateFileIsRefusedAndNothingImported() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath("state"), oldStateFile("12")));
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        TestService refused(options);
        try {
            refused.start();
            QFAIL("a bad state file was accepted");
        } catch (const std::runtime_error& e) {
            const QString message = e.what();
            // The message has to say which line is wrong and that no records were made, so that
            // the person can correct the file and start again.
            QVERIFY2(message.contains("bad state file") && message.contains("line 5") &&
                         message.contains("nothing was imported"),
                     qPrintable(message));
        }
        // The refused file stays under its own name, so nothing is lost and the next start would
        // read it again. The test removes it to see that the directory is otherwise unused.
        QVERIFY(QFile::exists(dir.filePath("state")));
        QVERIFY(QFile::remove(dir.filePath("state")));
        TestService clean(options);
        clean.start();
        QVERIFY(clean.albumTitles("olga").empty());
    }

    // Runs one statement on the service's own database, as another program sharing it could.
    static bool sqlite(const QString& path, const char* sql) {
        // Waits up to five seconds when the service has the database locked. The handle is closed
        // after a failure as well, because SQLite may hand one out even when opening fails, and
        // closing a null handle does nothing.
        sqlite3* db = nullptr;
        const bool ok = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
                        sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }

    // Lets the database and then the disk refuse a write, and checks that neither a record nor a
    // file is left over. Each failure is followed by a normal attempt, which must succeed once and
    // leave exactly one result.
    void failedWritesLeaveNothingBehind() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        service.reset();
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        service = std::make_unique<photoservice::TestService>(options);
        service->start();
        token = service->createAccount("alice");
        const QString database = dir.filePath("veror.sqlite3");
        const auto createAlbum = [&] {
            return client().Post("/api/users/alice/albums/", auth(token), albumEntryBody("Kvorbel"),
                                 "application/atom+xml; charset=utf-8; type=entry");
        };
        const auto feedEntries = [&] {
            auto feed = client().Get("/api/users/alice/albums/");
            // Gives -1 when no reply came, so that a lost connection is not taken for an empty
            // feed.
            return feed ? parse(feed->body).elementsByTagNameNS(kAtom, "entry").size() : -1;
        };

        // The database refuses the album (as with a full disk): nothing shows, and the retry makes one.
        QVERIFY(sqlite(database,
                       "CREATE TRIGGER full BEFORE INSERT ON albums BEGIN SELECT RAISE(ABORT, 'full'); END"));
        auto failed = createAlbum();
        QVERIFY(failed);
        // The trigger makes each insert into albums fail inside the database. The service must
        // report 500 and not answer with an entry for an album that does not exist.
        QCOMPARE(failed->status, 500);
        QCOMPARE(feedEntries(), 0);
        QVERIFY(sqlite(database, "DROP TRIGGER full"));
        auto created = createAlbum();
        QVERIFY(created);
        QCOMPARE(created->status, 201);
        QCOMPARE(feedEntries(), 1);
        const std::string albumId = service->addAlbum("alice", "Second");
        const QDir photos(dir.filePath("photos"));

        // The photo file cannot be written.
        QVERIFY(QDir(dir.path()).rename("photos", "photos.away"));
        // With a plain file where the folder should be, no file can be created under "photos/".
        // This works for any user, while taking away permissions would not stop root.
        QVERIFY(writeFile(dir.filePath("photos"), "not a folder"));
        auto noFile = upload(albumId, fixtures::encodedImage(6, 4, "jpeg"));
        QVERIFY(noFile);
        QCOMPARE(noFile->status, 500);
        QVERIFY(QFile::remove(dir.filePath("photos")));
        QVERIFY(QDir(dir.path()).rename("photos.away", "photos"));

        // The file is written but the record is refused: the file goes too.
        QVERIFY(sqlite(database,
                       "CREATE TRIGGER full BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'full'); END"));
        auto noRecord = upload(albumId, fixtures::encodedImage(6, 4, "jpeg"));
        QVERIFY(noRecord);
        QCOMPARE(noRecord->status, 500);
        QVERIFY(sqlite(database, "DROP TRIGGER full"));
        // The folder is back and empty: the file written for the refused record has been removed.
        // Left there, it would belong to no photo and never be found again.
        QCOMPARE(photos.entryList(QDir::Files), QStringList());
        QVERIFY(service->albumPhotos(albumId).empty());

        auto retried = upload(albumId, fixtures::encodedImage(6, 4, "jpeg"));
        QVERIFY(retried);
        QCOMPARE(retried->status, 201);
        const auto stored = service->albumPhotos(albumId);
        QCOMPARE(stored.size(), std::size_t(1));
        // The only file belongs to the only record, so neither failed upload left anything beside
        // the one that worked.
        QCOMPARE(photos.entryList(QDir::Files), QStringList{q(stored[0].id + ".jpg")});
    }

    // Asks for alice's album feed n times at once while a session of the test holds the albums table:
    // each request waits in the database on a connection of its own, until the table is let go.
    // statuses gets each reply's status, 0 for no reply.
    void feedsAtOnceOnLockedAlbums(const std::string& database, int n, std::vector<int>& statuses) {
        // Holds the table in a transaction of its own. ACCESS EXCLUSIVE conflicts even with plain
        // reading, so each feed request stops inside the database and keeps its connection busy.
        kvorbel::test::PostgresSession locker(database);
        QVERIFY2(locker.run("BEGIN; LOCK TABLE albums IN ACCESS EXCLUSIVE MODE"), locker.error().c_str());
        std::vector<std::future<int>> replies;
        for (int i = 0; i < n; ++i)
            replies.push_back(std::async(std::launch::async, [this] {
                // Runs on a thread of its own: std::launch::async forbids putting the call off
                // until get(), which would mean one request after another. Each thread makes its
                // own client.
                auto res = client().Get("/api/users/alice/albums/");
                return res ? res->status : 0;
            }));
        const auto answered = [&] {
            // Waiting for zero seconds just asks whether a reply is there, without blocking and
            // without taking it out of the future.
            return int(std::count_if(replies.begin(), replies.end(), [](const std::future<int>& reply) {
                return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }));
        };
        // Counted from a session of its own: within the locker's transaction the view would not change.
        kvorbel::test::PostgresSession watcher(database);
        const auto waitingOnTheLock = [&] {
            // Counts the other sessions in this database that wait for a lock; the watcher leaves
            // itself out. A query that fails gives -1, which cannot complete the sum that is
            // waited for.
            const auto count =
                watcher.run("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                            "datname = current_database() AND pid <> pg_backend_pid()");
            return count ? std::stoi(*count) : -1;
        };
        // Every request either waits on the lock or has failed without waiting; the time limit only
        // guards against a request that does neither.
        QTRY_VERIFY2_WITH_TIMEOUT(
            waitingOnTheLock() + answered() == n,
            qPrintable(QString("%1 waiting, %2 answered").arg(waitingOnTheLock()).arg(answered())), 20000);
        // Ends the transaction and lets go of the table, so all the waiting requests go on
        // together. Only then can get() below return for them.
        QVERIFY2(locker.run("COMMIT"), locker.error().c_str());
        for (auto& reply : replies)
            statuses.push_back(reply.get());
    }

    // The records kept in PostgreSQL, whose server restarts under the running service (an upgrade, a
    // crash). No request hangs (one that did would end with no reply at the client's 10 s read
    // timeout); at most the first one after the restart fails, as unavailable for the moment (503), and
    // every later one is served from the same records, also several at once, which takes every
    // connection the service held when the server went.
    void postgresqlRestartUnderARunningService_data() {
        // The two ways differ for the connections the service holds: a fast shutdown ends the
        // sessions in order, an immediate one breaks them off and the server recovers at its next
        // start.
        QTest::addColumn<QString>("mode");
        QTest::newRow("fast shutdown") << "fast";
        QTest::newRow("immediate shutdown, as in a crash") << "immediate";
    }
    void postgresqlRestartUnderARunningService() {
        QFETCH(QString, mode);
        // Made by the first row that needs it and kept for the next, as setting up a cluster takes
        // time. Rows stay apart through a database of their own.
        if (!postgres)
            postgres = std::make_unique<kvorbel::test::PostgresCluster>();
        // Without PostgreSQL on the machine the row is skipped; an installed server that does not
        // run is a failure.
        if (!postgres->installed())
            KVORBEL_SKIP("PostgreSQL backend not tested: " + postgres->why());
        QVERIFY2(postgres->running(), qPrintable(postgres->why()));
        service.reset();
        TestService::Options options;
        options.database = postgres->freshDatabase();
        service = std::make_unique<photoservice::TestService>(options);
        service->start();
        token = service->createAccount("alice");
        service->addAlbum("alice", "Before");
        // Returns the titles and writes the status through the reference, with 0 for no reply. Any
        // status but 200 gives an empty list.
        const auto feedTitles = [&](int& status) {
            QStringList titles;
            auto res = client().Get("/api/users/alice/albums/");
            status = res ? res->status : 0;
            if (res && res->status == 200) {
                const QDomNodeList entries = parse(res->body).elementsByTagNameNS(kAtom, "entry");
                for (int i = 0; i < entries.size(); ++i)
                    titles << entries.at(i).firstChildElement("title").text();
            }
            return titles;
        };

        // The service holds as many connections as it keeps at most (4) when the server goes.
        std::vector<int> statuses;
        feedsAtOnceOnLockedAlbums(options.database, 4, statuses);
        // A failed check inside the helper returns from the helper alone. Without this question
        // the test would go on with an incomplete list of statuses.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(statuses, std::vector<int>(4, 200));
        QVERIFY2(postgres->restart(mode), qPrintable(postgres->why()));

        int status = 0;
        const QStringList first = feedTitles(status);
        QVERIFY2(status == 200 || status == 503,
                 qPrintable(QString("first after the restart: %1").arg(status)));
        // The first request after the restart may find a dead connection and is allowed a 503. If
        // it is served, though, it must already show the right records.
        if (status == 200)
            QCOMPARE(first, QStringList{"Before"});
        // From the second request on there is no allowance. The status is written by this call,
        // and the next line then checks it.
        QCOMPARE(feedTitles(status), QStringList{"Before"});
        QCOMPARE(status, 200);

        // Cleared because the helper appends; the four replies from before the restart would
        // otherwise still be in the list.
        statuses.clear();
        feedsAtOnceOnLockedAlbums(options.database, 4, statuses);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(statuses, std::vector<int>(4, 200));

        // Writes go on too: an album made through the protocol, and a photo into it.
        auto created = client().Post("/api/users/alice/albums/", auth(token), albumEntryBody("After"),
                                     "application/atom+xml; charset=utf-8; type=entry");
        QVERIFY(created);
        QCOMPARE(created->status, 201);
        const QString albumId = parse(created->body).firstChildElement("id").text();
        auto uploaded = upload(albumId.toStdString(), tinyJpeg);
        QVERIFY(uploaded);
        QCOMPARE(uploaded->status, 201);
        // The brackets round the list keep its comma from being read as one more argument of the
        // macro.
        QCOMPARE(feedTitles(status), (QStringList{"Before", "After"}));
        QCOMPARE(service->albumPhotos(albumId.toStdString()).size(), std::size_t(1));
    }

    // With no data directory and no bytes in memory the service knows just the photo's record, yet
    // the links in its replies have to lead to an image. The size in the record is still the real
    // one.
    void photosWithoutKeptBytesGetAPlaceholder() {
        service.reset();
        TestService::Options options;
        options.keepPhotoBytes = false;
        service = std::make_unique<photoservice::TestService>(options);
        service->start();
        token = service->createAccount("alice");
        const std::string albumId = service->addAlbum("alice", "A");
        const std::string jpeg = fixtures::encodedImage(6, 4, "jpeg");
        QVERIFY(upload(albumId, jpeg));
        const auto photos = service->photos("alice", "A");
        QCOMPARE(photos.at(0).size, jpeg.size());
        QVERIFY(photos.at(0).bytes.empty());
        auto image = client().Get(("/get/alice/" + photos.at(0).id + "/XL.jpg").c_str());
        QVERIFY(image);
        QCOMPARE(image->status, 200);
        // A JPEG file begins with these three bytes. The content is not compared, since the
        // picture delivered is not the one sent.
        QVERIFY(image->body.rfind("\xff\xd8\xff", 0) == 0);
    }

    void onlyNumericIpv4HostsAreAccepted_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("name") << "localhost";
        QTest::newRow("IPv6") << "::1";
        QTest::newRow("empty") << "";
        // Starts like a numeric address but is a name, so a check of the beginning alone would
        // accept it.
        QTest::newRow("prefix trick") << "127.0.0.1.example.com";
    }
    void onlyNumericIpv4HostsAreAccepted() {
        QFETCH(QString, host);
        TestService::Options options;
        options.host = host.toStdString();
        TestService other(options);
        // The refusal comes when the service is started and not when it is built, so the options
        // may be handed over unchecked.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, other.start());
    }

    // An address other than the usual one has to appear in hostPort() and so in the links. A port
    // already in use must be reported by start() as a runtime error, distinct from the
    // std::invalid_argument for an unusable host.
    void otherLoopbackAddressAndBusyPort() {
        TestService::Options options;
        options.host = "127.0.0.2";
        TestService other(options);
        other.start();
        QCOMPARE(other.hostPort(), "127.0.0.2:" + std::to_string(other.port()));
        httplib::Client c("127.0.0.2", other.port());
        auto res = c.Get("/lastversion.txt");
        QVERIFY(res);
        QCOMPARE(res->status, 200);

        TestService::Options busy;
        // Takes the port of the service that init() started and that is still running.
        busy.port = service->port();
        TestService clash(busy);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, clash.start());
    }

    void plainPages_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("contentType");
        QTest::newRow("home") << "/"
                              << "text/html; charset=utf-8";
        // Requested without a session. The page answers 200 with the sign-in form in it and does
        // not redirect.
        QTest::newRow("personal page") << "/my"
                                       << "text/html; charset=utf-8";
        QTest::newRow("download page") << "/download"
                                       << "text/html; charset=utf-8";
        QTest::newRow("update file") << "/lastversion.txt"
                                     << "text/plain; charset=utf-8";
    }
    void plainPages() {
        QFETCH(QString, path);
        QFETCH(QString, contentType);
        auto res = client().Get(path.toStdString().c_str());
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(q(res->get_header_value("Content-Type")), contentType);
        if (contentType.startsWith("text/html"))
            QVERIFY(res->body.find("<title>") != std::string::npos);
        else
            QCOMPARE(res->body, std::string("1.0.4582\r\n"));
        // The new content is delivered as given, with its line breaks and its Cyrillic text, and
        // without a restart. The rows for the HTML pages do not look at it.
        service->setLastVersionFile("1.0.4583\r\nИсправления\r\n");
        if (path == "/lastversion.txt")
            QCOMPARE(client().Get("/lastversion.txt")->body, std::string("1.0.4583\r\nИсправления\r\n"));
    }

    // With two multipart Content-Type lines the upload is refused as a client error; it must not
    // reach the server library's multipart reader, which the service does not feed (500).
    void twoMultipartContentTypesAreAClientError() {
        const std::string albumId = service->addAlbum("alice", "A");
        const std::string body =
            "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
            "\r\nphoto\r\n--b--\r\n";
        // Written by hand because the HTTP library sends one Content-Type line of its own. The
        // first line names a multipart type that is no form, the second a proper form with the
        // boundary the body uses.
        const std::string reply = rawExchange(
            service->port(),
            "POST /api/users/alice/album/" + albumId.substr(albumId.size() - 6) +
                "/photos/ HTTP/1.1\r\nHost: x\r\nAuthorization: OAuth " + token +
                "\r\nContent-Type: multipart/mixed; boundary=a\r\nContent-Type: multipart/form-data; "
                "boundary=b\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        QVERIFY2(reply.rfind("HTTP/1.1 415 ", 0) == 0, reply.substr(0, reply.find('\r')).c_str());
        QVERIFY(service->photos("alice", "A").empty());
    }

    void garbageNeverBringsItDown() {
        // The seed is fixed, so a failure comes back with the same noise when the test is run
        // again.
        std::mt19937 random(20240607);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<std::string> inputs;
        for (int i = 0; i < 40; ++i) {
            // Between 1 and 3000 bytes. Each piece of noise is sent twice, once in place of a
            // request and once as the body of an upload with good headers, so that it gets as far
            // as the form parser.
            std::string noise(static_cast<std::size_t>(1 + random() % 3000), '\0');
            for (char& c : noise)
                c = static_cast<char>(byte(random));
            inputs.push_back(noise);
            inputs.push_back("POST /api/users/alice/album/100001/photos/ HTTP/1.1\r\nAuthorization: OAuth " +
                             token + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(noise.size()) + "\r\n\r\n" + noise);
        }
        inputs.push_back("GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");
        inputs.push_back("GET / HTTP/1.1\r\nX: " + std::string(100000, 'h') + "\r\n\r\n");
        // A length that does not fit into 64 bits; the next input announces a chunk whose size is
        // not a hexadecimal number.
        inputs.push_back(
            "POST /api/users/alice/albums/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nx");
        inputs.push_back(
            "POST /api/users/alice/albums/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx");
        inputs.push_back("GET /api/users/%zz/albums/%/ HTTP/1.1\r\n\r\n");
        inputs.push_back("GET /get/alice/99999999999999999999999/orig HTTP/1.1\r\n\r\n");
        inputs.push_back("BREW /pot HTTP/1.1\r\n\r\n");
        // The length is given because the text starts with zero bytes and would otherwise be taken
        // as empty.
        inputs.push_back(std::string("\0\0\0\0\r\n\r\n", 8));
        service->addAlbum("alice", "A");
        for (const auto& input : inputs)
            rawExchange(service->port(), input, true);
        // The replies to the garbage are not looked at, as some inputs deserve none. What counts
        // is that the same service still knows its account afterwards and has stored no photo.
        auto res = client().Get("/api/me/", auth(token));
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QVERIFY(service->photos("alice", "A").empty());
    }
};

// Provides main() for the test class. Since the class is defined in this source file and not in a
// header, the code that moc generates for its slots has to be included here, after the class.
KVORBEL_TEST_GUILESS_MAIN(TestPhotoService)
#include "test_photo_service.moc"
