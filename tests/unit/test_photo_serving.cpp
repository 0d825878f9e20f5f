#include "image_fixtures.h"
#include "loopback_connection.h"
#include "pages.h"
#include "placeholder_jpeg.h"
#include "service_forms.h"
#include "test_outcome.h"
#include "test_service.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

using photoservice::TestService;

namespace {

const std::vector<std::pair<std::string, int>> kLongEdges = {{"XXXS", 50}, {"XXS", 75},   {"XS", 100},
                                                             {"S", 150},   {"M", 300},    {"L", 500},
                                                             {"XL", 800},  {"XXL", 1024}, {"XXXL", 1280}};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Whether a JPEG carries an EXIF, XMP or ICC segment (APP1 or APP2) before its image data.
bool jpegHasMetadataSegment(const std::string& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xDA) // start of scan
            return false;
        if (marker == 0xE1 || marker == 0xE2)
            return true;
        const std::size_t length =
            static_cast<unsigned char>(jpeg[at + 2]) * 256u + static_cast<unsigned char>(jpeg[at + 3]);
        at += 2 + length;
    }
    return false;
}

// The files made, written or moved into one directory while it is watched, as inotify reports them.
class DirectoryWrites {
public:
    explicit DirectoryWrites(const QString& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) {
            error_ = std::strerror(errno);
            return;
        }
        if (::inotify_add_watch(fd_, QFile::encodeName(directory).constData(),
                                IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0)
            error_ = std::strerror(errno);
    }
    ~DirectoryWrites() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DirectoryWrites(const DirectoryWrites&) = delete;
    DirectoryWrites& operator=(const DirectoryWrites&) = delete;

    // Why the directory cannot be watched; empty when it is.
    QString error() const { return error_; }

    // What happened since the last call, one "<what> <file name>" per event: "created", "written" (closed
    // after writing), "moved in", "moved out", "deleted". The kernel queues an event before the call that
    // caused it returns, so whatever the service did before it replied is here.
    QStringList events() {
        QStringList seen;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if (event->mask & IN_Q_OVERFLOW)
                    seen << "lost events";
                if (event->mask & IN_CREATE)
                    seen << "created " + name;
                if (event->mask & IN_CLOSE_WRITE)
                    seen << "written " + name;
                if (event->mask & IN_MOVED_TO)
                    seen << "moved in " + name;
                if (event->mask & IN_MOVED_FROM)
                    seen << "moved out " + name;
                if (event->mask & IN_DELETE)
                    seen << "deleted " + name;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int fd_;
    QString error_;
};

const std::string kPlaceholder(reinterpret_cast<const char*>(photoservice::kPlaceholderJpeg),
                               sizeof photoservice::kPlaceholderJpeg);

// The CRC-32 of PNG chunks (ISO 3309), bit by bit: slow, but only ever run over a chunk header.
std::uint32_t crc32Of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[at + std::size_t(i)] = char((value >> (8 * (width - 1 - i))) & 0xFF);
}

// A small real picture whose header claims width x height: what a decompression bomb shows before it is
// decoded. The PNG's header chunk gets its checksum again, so that libpng takes it.
std::string claimingSize(const std::string& format, int width, int height) {
    std::string bytes = fixtures::encodedImage(16, 16, format);
    if (format == "png") {
        // Signature (8), IHDR length (4), "IHDR" (4), width (4), height (4), 5 more bytes, CRC.
        putBigEndian(bytes, 16, std::uint32_t(width), 4);
        putBigEndian(bytes, 20, std::uint32_t(height), 4);
        putBigEndian(bytes, 29, crc32Of(std::string_view(bytes).substr(12, 17)), 4);
    } else {
        // The baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
        const auto sof = bytes.find("\xff\xc0");
        if (sof == std::string::npos)
            throw std::runtime_error("no baseline frame header");
        putBigEndian(bytes, sof + 5, std::uint32_t(height), 2);
        putBigEndian(bytes, sof + 7, std::uint32_t(width), 2);
    }
    return bytes;
}

using Rgb = std::array<double, 3>;
using Matrix = std::array<Rgb, 3>;

Rgb times(const Matrix& m, const Rgb& v) {
    Rgb out{};
    for (int i = 0; i < 3; ++i)
        out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return out;
}

Matrix inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix inv{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int r1 = (j + 1) % 3, r2 = (j + 2) % 3, c1 = (i + 1) % 3, c2 = (i + 2) % 3;
            inv[i][j] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    }
    return inv;
}

// Linear RGB to CIE XYZ for a space with these primaries (x, y of red, green, blue) and a D65 white.
Matrix toXyz(const std::array<std::array<double, 2>, 3>& primaries) {
    const Rgb white = {0.3127 / 0.3290, 1.0, (1 - 0.3127 - 0.3290) / 0.3290};
    Matrix m{};
    for (int c = 0; c < 3; ++c) {
        const auto [x, y] = primaries[std::size_t(c)];
        m[0][c] = x / y;
        m[1][c] = 1.0;
        m[2][c] = (1 - x - y) / y;
    }
    const Rgb scale = times(inverse(m), white);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            m[r][c] *= scale[c];
    }
    return m;
}

// The published primaries of sRGB and Display P3; both use the sRGB tone curve and a D65 white.
const Matrix kSrgbToXyz = toXyz({{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}}});
const Matrix kP3ToXyz = toXyz({{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}}});

double toLinear(double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double fromLinear(double v) {
    v = std::clamp(v, 0.0, 1.0);
    return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

// The 8-bit values of one colour in the space "to" that show the colour of these values in "from".
Rgb convertColour(const Rgb& rgb, const Matrix& from, const Matrix& to) {
    const Rgb linear =
        times(inverse(to), times(from, {toLinear(rgb[0]), toLinear(rgb[1]), toLinear(rgb[2])}));
    return {fromLinear(linear[0]), fromLinear(linear[1]), fromLinear(linear[2])};
}

// A 64 x 64 picture of one colour, as PNG or as a JPEG without chroma subsampling, carrying libvips'
// built-in profile of that name ("" = none).
std::string flatPicture(const Rgb& rgb, const std::string& profile, const std::string& format) {
    photoservice::startImageLibrary();
    std::array<unsigned char, 64 * 64 * 3> pixels{};
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(std::lround(rgb[i % 3]));
    fixtures::ImagePtr image(
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 64, 64, 3, VIPS_FORMAT_UCHAR));
    if (!image)
        throw std::runtime_error(vips_error_buffer());
    if (!profile.empty()) {
        VipsBlob* blob = nullptr;
        if (vips_profile_load(profile.c_str(), &blob, nullptr))
            throw std::runtime_error(vips_error_buffer());
        std::size_t length = 0;
        const void* data = vips_blob_get(blob, &length);
        vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, data, length);
        vips_area_unref(VIPS_AREA(blob));
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    const int failed = format == "png"
                           ? vips_pngsave_buffer(image.get(), &buffer, &length, nullptr)
                           : vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 100, "subsample_mode",
                                                  VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    if (failed)
        throw std::runtime_error(vips_error_buffer());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// The colour at the centre of a JPEG; all -1 when it cannot be read.
Rgb centreColour(const std::string& jpeg) {
    Rgb colour = {-1, -1, -1};
    VipsImage* image = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &image, nullptr)) {
        vips_error_clear();
        return colour;
    }
    fixtures::ImagePtr holder(image);
    double* values = nullptr;
    int n = 0;
    if (vips_getpoint(image, &values, &n, image->Xsize / 2, image->Ysize / 2, nullptr) == 0 && n >= 3)
        colour = {values[0], values[1], values[2]};
    g_free(values);
    return colour;
}

QString describe(const Rgb& c) {
    return QString("(%1, %2, %3)").arg(c[0], 0, 'f', 1).arg(c[1], 0, 'f', 1).arg(c[2], 0, 'f', 1);
}

} // namespace

// The service as people and forums see it: the images behind the links, the pages, and how it holds up
// against clients that send too much, too slowly or without a token.
class TestPhotoServing : public QObject {
    Q_OBJECT

    std::unique_ptr<TestService> service;
    std::string token; // of "alice"
    std::string albumId;
    std::vector<std::string> accessLog;
    std::mutex accessLogMutex;

    void startService(TestService::Options options = {}) {
        service.reset();
        options.accessLog = [this](const std::string& line) {
            std::lock_guard lock(accessLogMutex);
            accessLog.push_back(line);
        };
        service = std::make_unique<TestService>(options);
        service->start();
        token = service->createAccount("alice");
        albumId = service->addAlbum("alice", "Отпуск");
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string albumNumber() const { return albumId.substr(albumId.size() - 6); }
    std::string photosPath() const { return "/api/users/alice/album/" + albumNumber() + "/photos/"; }

    // Uploads as the program does and returns the new photo's id ("" when refused) and the reply.
    std::pair<std::string, httplib::Result> upload(const std::string& bytes,
                                                   const std::string& name = "a.jpg") {
        httplib::MultipartFormDataItems items = {{"image", bytes, name, "image/jpeg"}};
        auto res = client().Post(photosPath().c_str(), {{"Authorization", "OAuth " + token}}, items);
        if (!res || res->status != 201)
            return {std::string(), std::move(res)};
        const auto match = QRegularExpression("/get/alice/([0-9a-z]+)/orig\"").match(q(res->body));
        return {match.captured(1).toStdString(), std::move(res)};
    }

    httplib::Result get(const std::string& path) { return client().Get(path.c_str()); }

    // Signs "bob" in through the forms and lets client "x" have a token; the reply of that last step.
    httplib::Result grantToBob() {
        service->addAccount("bob", "bob's password");
        // The sign-in page first, for the form's token and cookie, as a browser does.
        auto page = client().Get("/signin");
        if (!page)
            return page;
        auto signIn = client().Post("/signin", {{"Cookie", setCookie(*page, "veror_form")}},
                                    "login=bob&password=bob%27s+password&next=%2Fmy&form_token=" +
                                        formToken(page->body),
                                    "application/x-www-form-urlencoded");
        if (!signIn || signIn->status != 303)
            return signIn;
        const httplib::Headers cookie = {{"Cookie", setCookie(*signIn, "veror_session")}};
        auto consent = client().Get("/authorize?response_type=token&client_id=x", cookie);
        if (!consent)
            return consent;
        return client().Post("/authorize/allow", cookie, "client_id=x&form_token=" + formToken(consent->body),
                             "application/x-www-form-urlencoded");
    }

    std::size_t accessLogSize() {
        std::lock_guard lock(accessLogMutex);
        return accessLog.size();
    }

private Q_SLOTS:
    void init() { startService(); }
    void cleanup() { service.reset(); }

    // Every size is a JPEG whose long edge is its size's, or the photo's own when that is smaller.
    void renditionsHaveTheLongEdgeOfTheirSize_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("landscape") << 1600 << 1200;
        QTest::newRow("portrait") << 600 << 900;
        QTest::newRow("smaller than most sizes") << 120 << 80;
    }
    void renditionsHaveTheLongEdgeOfTheirSize() {
        QFETCH(int, width);
        QFETCH(int, height);
        const std::string original = fixtures::encodedImage(width, height, "jpeg");
        const auto [id, reply] = upload(original);
        QVERIFY2(!id.empty(), reply ? reply->body.c_str() : "no reply");
        const int longEdge = std::max(width, height);
        for (const auto& [size, edge] : kLongEdges) {
            for (const std::string suffix : {"", ".jpg"}) {
                auto res = get("/get/alice/" + id + "/" + size + suffix);
                QVERIFY(res);
                QCOMPARE(res->status, 200);
                QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/jpeg"));
                const auto image = fixtures::decodedImage(res->body);
                const int expectedLong = std::min(edge, longEdge);
                QCOMPARE(std::max(image.width, image.height), expectedLong);
                const double expectedShort = double(std::min(width, height)) * expectedLong / longEdge;
                QVERIFY2(std::abs(std::min(image.width, image.height) - expectedShort) <= 1.0, size.c_str());
                QCOMPARE(image.width >= image.height, width >= height);
            }
        }
        auto orig = get("/get/alice/" + id + "/orig.jpg");
        QVERIFY(orig);
        QCOMPARE(orig->body, original);
    }

    // A camera's portrait photo is stored lying on its side with an EXIF note to turn it: the renditions
    // stand upright and carry no metadata; the original is served as it came.
    void renditionsAreUprightAndWithoutMetadata() {
        const std::string sideways = fixtures::encodedImage(400, 200, "jpeg", 6);
        QVERIFY(fixtures::decodedImage(sideways).hasExif);
        const auto [id, reply] = upload(sideways);
        QVERIFY(!id.empty());
        for (const auto& [size, edge] : kLongEdges) {
            auto res = get("/get/alice/" + id + "/" + size);
            QVERIFY(res);
            const auto image = fixtures::decodedImage(res->body);
            QCOMPARE(image.height, std::min(edge, 400));
            QVERIFY2(image.width < image.height, size.c_str());
            QVERIFY(!image.hasExif && !image.hasIcc && !image.hasXmp);
            QVERIFY(!jpegHasMetadataSegment(res->body));
        }
        auto orig = get("/get/alice/" + id + "/orig");
        QVERIFY(orig);
        QCOMPARE(orig->body, sideways);
    }

    // "orig" is the file as uploaded with its own media type and extension; the renditions are JPEG
    // whatever the upload was.
    void eachFormatKeepsItsMediaType_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("mediaType");
        QTest::addColumn<QString>("extension");
        QTest::newRow("JPEG") << "jpeg"
                              << "image/jpeg"
                              << "jpg";
        QTest::newRow("PNG") << "png"
                             << "image/png"
                             << "png";
        QTest::newRow("GIF") << "gif"
                             << "image/gif"
                             << "gif";
        QTest::newRow("BMP") << "bmp"
                             << "image/bmp"
                             << "bmp";
    }
    void eachFormatKeepsItsMediaType() {
        QFETCH(QString, format);
        QFETCH(QString, mediaType);
        QFETCH(QString, extension);
        const std::string bytes = fixtures::encodedImage(320, 240, format.toStdString());
        const auto [id, reply] = upload(bytes, "picture.jpg"); // labelled JPEG, as the program does
        QVERIFY2(!id.empty(), reply ? reply->body.c_str() : "no reply");
        for (const std::string path : {"/orig", "/orig.jpg"}) {
            auto orig = get("/get/alice/" + id + path);
            QVERIFY(orig);
            QCOMPARE(orig->status, 200);
            QCOMPARE(q(orig->get_header_value("Content-Type")), mediaType);
            QCOMPARE(q(orig->get_header_value("Content-Disposition")),
                     "inline; filename=\"" + q(id) + "." + extension + "\"");
            QCOMPARE(orig->body, bytes);
        }
        auto medium = get("/get/alice/" + id + "/M.jpg");
        QVERIFY(medium);
        QCOMPARE(q(medium->get_header_value("Content-Type")), QString("image/jpeg"));
        QVERIFY(medium->body.rfind("\xff\xd8\xff", 0) == 0);
        const auto image = fixtures::decodedImage(medium->body);
        QCOMPARE(image.width, 300);
        QCOMPARE(image.height, 225);
    }

    // With a data directory, renditions are files made once; a restarted service serves them again.
    void renditionsAreKeptInTheDataDirectory() {
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const auto [id, reply] = upload(fixtures::encodedImage(900, 600, "png"));
        QVERIFY(!id.empty());
        auto first = get("/get/alice/" + id + "/L.jpg");
        QVERIFY(first);
        QCOMPARE(fixtures::decodedImage(first->body).width, 500);
        const QStringList made = QDir(dir.filePath("renditions")).entryList(QDir::Files);
        QCOMPARE(made.size(), int(kLongEdges.size()));
        QVERIFY(made.contains(q(id + "-XXXL.jpg")));

        service->stop();
        service->start();
        auto again = get("/get/alice/" + id + "/L");
        QVERIFY(again);
        QCOMPARE(again->body, first->body);
        auto orig = get("/get/alice/" + id + "/orig");
        QVERIFY(orig);
        QCOMPARE(q(orig->get_header_value("Content-Type")), QString("image/png"));
    }

    // A rendition is made once: later requests for it and for the photo's other sizes, also from the
    // service started again or from a new one over the same data directory, are served from the files
    // already there, which nothing writes, replaces or removes.
    void renditionsAreMadeOnlyOnce_data() {
        QTest::addColumn<QString>("between");
        QTest::newRow("same service") << "nothing";
        QTest::newRow("service stopped and started") << "stop and start";
        QTest::newRow("new service on the same folder") << "new service";
    }
    void renditionsAreMadeOnlyOnce() {
        QFETCH(QString, between);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const auto [id, reply] = upload(fixtures::encodedImage(1400, 1050, "jpeg"));
        QVERIFY(!id.empty());
        auto first = get("/get/alice/" + id + "/M");
        QVERIFY(first);
        QCOMPARE(first->status, 200);

        DirectoryWrites writes(dir.filePath("renditions"));
        QVERIFY2(writes.error().isEmpty(), qPrintable(writes.error()));
        if (between == "stop and start") {
            service->stop();
            service->start();
        } else if (between == "new service") {
            startService(options);
        }
        for (const auto& [size, edge] : kLongEdges) {
            for (const std::string suffix : {"", ".jpg"}) {
                auto res = get("/get/alice/" + id + "/" + size + suffix);
                QVERIFY(res);
                QCOMPARE(res->status, 200);
                const auto image = fixtures::decodedImage(res->body);
                QCOMPARE(image.width, edge);
                QVERIFY2(std::abs(image.height - edge * 0.75) < 1.0,
                         qPrintable(QString::number(image.height)));
                if (size == "M")
                    QCOMPARE(res->body, first->body);
            }
        }
        const QStringList events = writes.events();
        QVERIFY2(events.isEmpty(), qPrintable(QString::number(events.size()) +
                                              " changes, the first: " + events.mid(0, 4).join(", ")));
    }

    // Two first requests at once for a fresh photo's renditions share one piece of work: both get the
    // complete JPEG of their size, every size is written once, and the directory holds the finished files
    // and nothing else.
    void simultaneousFirstRequestsShareOneMaking_data() {
        QTest::addColumn<QString>("firstSize");
        QTest::addColumn<QString>("secondSize");
        QTest::newRow("same size") << "M"
                                   << "M";
        QTest::newRow("two sizes") << "XXXS"
                                   << "XXXL";
    }
    void simultaneousFirstRequestsShareOneMaking() {
        QFETCH(QString, firstSize);
        QFETCH(QString, secondSize);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        // An earlier photo's renditions make the directory, so that it is watched before the fresh photo's.
        const std::string earlier = upload(fixtures::encodedImage(40, 30, "jpeg")).first;
        QVERIFY(!earlier.empty());
        auto earlierImage = get("/get/alice/" + earlier + "/S");
        QVERIFY(earlierImage);
        QCOMPARE(earlierImage->status, 200);
        // A PNG is decoded whole, at full size, which keeps the making long enough for the second request
        // to arrive while it is under way.
        const auto [id, reply] = upload(fixtures::encodedImage(2400, 1800, "png"));
        QVERIFY(!id.empty());
        const QString renditions = dir.filePath("renditions");
        DirectoryWrites writes(renditions);
        QVERIFY2(writes.error().isEmpty(), qPrintable(writes.error()));

        const std::array<std::string, 2> sizes = {firstSize.toStdString(), secondSize.toStdString()};
        std::array<std::optional<httplib::Result>, 2> answers;
        {
            std::latch bothReady(2);
            std::array<std::jthread, 2> clients;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                clients[i] = std::jthread([&, i] {
                    httplib::Client c = client();
                    bothReady.arrive_and_wait();
                    answers[i] = c.Get(("/get/alice/" + id + "/" + sizes[i]).c_str());
                });
            }
        }

        for (std::size_t i = 0; i < answers.size(); ++i) {
            const auto& res = *answers[i];
            QVERIFY2(res, qPrintable("no reply: " + q(httplib::to_string(res.error()))));
            QVERIFY2(res->status == 200, res->body.c_str());
            QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/jpeg"));
            const int edge = std::find_if(kLongEdges.begin(), kLongEdges.end(), [&](const auto& e) {
                                 return e.first == sizes[i];
                             })->second;
            const auto image = fixtures::decodedImage(res->body);
            QCOMPARE(image.width, edge);
            QVERIFY2(std::abs(image.height - edge * 0.75) < 1.0, qPrintable(QString::number(image.height)));
            QVERIFY2(res->body.size() > 2 && res->body.compare(res->body.size() - 2, 2, "\xff\xd9") == 0,
                     "the JPEG does not end with its end-of-image mark");
            QFile kept(renditions + "/" + q(id + "-" + sizes[i] + ".jpg"));
            QVERIFY2(kept.open(QIODevice::ReadOnly), qPrintable(kept.fileName()));
            QCOMPARE(kept.readAll().toStdString(), res->body);
        }

        // Each rendition reached its name once: written in place or moved in when finished.
        QStringList made;
        QStringList expected;
        for (const auto& [size, edge] : kLongEdges)
            expected << q(id + "-" + size + ".jpg");
        const QStringList events = writes.events();
        for (const QString& event : events) {
            for (const QString& kind : {QString("written "), QString("moved in ")}) {
                if (event.startsWith(kind) && expected.contains(event.mid(kind.size())))
                    made << event.mid(kind.size());
            }
        }
        made.sort();
        expected.sort();
        QVERIFY2(made == expected, qPrintable("finished: " + made.join(", ")));

        QStringList files = expected;
        for (const auto& [size, edge] : kLongEdges)
            files << q(earlier + "-" + size + ".jpg");
        files.sort();
        QCOMPARE(QDir(renditions).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), files);
    }

    // Only the id as the service wrote it names a photo: no other spelling of an id, a size or ".jpg"
    // gives anything but 404.
    void malformedPhotoIdIsNotFound_data() {
        QTest::addColumn<QString>("path"); // ID stands for the photo's id
        QTest::newRow("leading zero") << "/get/alice/0ID/M";
        QTest::newRow("leading zero, original") << "/get/alice/0ID/orig";
        QTest::newRow("leading zeros, .jpg") << "/get/alice/000ID/XL.jpg";
        QTest::newRow("leading zero, percent-encoded") << "/get/alice/%30ID/M";
        QTest::newRow("zero") << "/get/alice/0/M";
        QTest::newRow("19 digits") << "/get/alice/1000000000000000000/M";
        QTest::newRow("20 nines, original") << "/get/alice/99999999999999999999/orig";
        QTest::newRow("letter after") << "/get/alice/IDx/M";
        QTest::newRow("plus sign") << "/get/alice/+ID/M";
        QTest::newRow("minus sign") << "/get/alice/-ID/orig";
        QTest::newRow("space before") << "/get/alice/%20ID/M";
        QTest::newRow(".jpg on the id") << "/get/alice/ID.jpg/M";
        QTest::newRow(".jpg twice") << "/get/alice/ID/M.jpg.jpg";
        QTest::newRow(".jpg alone") << "/get/alice/ID/.jpg";
        QTest::newRow(".JPG upper-case") << "/get/alice/ID/orig.JPG";
        QTest::newRow("another user") << "/get/bob/ID/M";
        QTest::newRow("upper-case id") << "/get/alice/UPPERID/M";
    }
    void malformedPhotoIdIsNotFound() {
        QFETCH(QString, path);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const auto [id, reply] = upload(fixtures::encodedImage(400, 300, "jpeg"));
        QVERIFY(!id.empty());
        auto res = get(path.replace("UPPERID", q(id).toUpper()).replace("ID", q(id)).toStdString());
        QVERIFY(res);
        QVERIFY2(res->status == 404, qPrintable(QString::number(res->status) + " " + q(res->body)));
        QCOMPARE(q(res->get_header_value("Content-Type")), QString("text/plain; charset=utf-8"));
        auto right = get("/get/alice/" + id + "/M");
        QVERIFY(right);
        QCOMPARE(right->status, 200);
        QCOMPARE(fixtures::decodedImage(right->body).width, 300);
    }

    // A record whose file is gone (a backup restored without it) gives the placeholder JPEG for every
    // size that is not made yet, a rendition made before keeps being served, and once the file is back
    // the photo itself is served again: the placeholder was not kept in its place.
    void missingFileGivesThePlaceholder_data() {
        QTest::addColumn<QString>("size");
        QTest::addColumn<bool>("madeBefore"); // the size was requested while the file was there
        QTest::addColumn<bool>("placeholder");
        QTest::addColumn<int>("width"); // of the photo's own image of that size
        QTest::newRow("original") << "orig" << false << true << 400;
        QTest::newRow("original, .jpg") << "orig.jpg" << false << true << 400;
        QTest::newRow("rendition") << "M" << false << true << 300;
        QTest::newRow("largest rendition, .jpg") << "XXXL.jpg" << false << true << 400;
        QTest::newRow("rendition made before") << "M" << true << false << 300;
    }
    void missingFileGivesThePlaceholder() {
        QFETCH(QString, size);
        QFETCH(bool, madeBefore);
        QFETCH(bool, placeholder);
        QFETCH(int, width);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const auto [id, reply] = upload(fixtures::encodedImage(400, 300, "jpeg"));
        QVERIFY(!id.empty());
        const std::string path = "/get/alice/" + id + "/" + size.toStdString();
        if (madeBefore) {
            auto made = get(path);
            QVERIFY(made);
            QCOMPARE(made->status, 200);
        }
        const QString file = dir.filePath("photos/" + q(id) + ".jpg");
        const QString aside = dir.filePath("aside.jpg");
        QVERIFY(QFile::rename(file, aside));

        auto gone = get(path);
        QVERIFY(gone);
        QVERIFY2(gone->status == 200, gone->body.c_str());
        QCOMPARE(q(gone->get_header_value("Content-Type")), QString("image/jpeg"));
        if (placeholder) {
            QVERIFY(gone->body == kPlaceholder);
            QCOMPARE(fixtures::decodedImage(gone->body).width, 8);
            QVERIFY(!gone->has_header("ETag")); // nothing may keep it as the photo's image
        } else {
            QCOMPARE(fixtures::decodedImage(gone->body).width, width);
        }

        QVERIFY(QFile::rename(aside, file));
        auto back = get(path);
        QVERIFY(back);
        QCOMPARE(back->status, 200);
        QVERIFY(back->body != kPlaceholder);
        QCOMPARE(fixtures::decodedImage(back->body).width, width);
    }

    // A picture whose header claims more pixels than the service takes is refused before anything of it
    // is decoded, whatever its file size: nothing is stored and the reply names the limit.
    void picturesOverThePixelLimitAreRefused_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<qulonglong>("maxPixels"); // 0 = the default
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<int>("status");
        QTest::newRow("PNG claiming 30000 x 30000") << "png" << 30000 << 30000 << 0ull << false << 422;
        QTest::newRow("PNG claiming 30000 x 30000, on disk")
            << "png" << 30000 << 30000 << 0ull << true << 422;
        QTest::newRow("JPEG claiming 30000 x 30000") << "jpeg" << 30000 << 30000 << 0ull << false << 422;
        QTest::newRow("JPEG claiming 30000 x 30000, on disk")
            << "jpeg" << 30000 << 30000 << 0ull << true << 422;
        QTest::newRow("PNG one line over a limit of 1,000,000")
            << "png" << 1000 << 1001 << 1000000ull << false << 422;
        QTest::newRow("PNG at a limit of 1,000,000") << "png" << 1000 << 1000 << 1000000ull << false << 201;
        QTest::newRow("JPEG one column over, on disk") << "jpeg" << 1001 << 1000 << 1000000ull << true << 422;
        QTest::newRow("JPEG at the limit, on disk") << "jpeg" << 1000 << 1000 << 1000000ull << true << 201;
    }
    void picturesOverThePixelLimitAreRefused() {
        QFETCH(QString, format);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(qulonglong, maxPixels);
        QFETCH(bool, onDisk);
        QFETCH(int, status);
        QTemporaryDir dir;
        TestService::Options options;
        if (maxPixels != 0)
            options.maxPixels = maxPixels;
        if (onDisk) {
            options.dataDir = dir.path().toStdString();
            options.keepPhotoBytes = false;
        }
        startService(options);
        const std::string bomb = claimingSize(format.toStdString(), width, height);
        QVERIFY(bomb.size() < 4096);
        const auto [id, reply] = upload(bomb);
        QVERIFY(reply);
        QVERIFY2(reply->status == status, qPrintable(QString::number(reply->status) + " " + q(reply->body)));
        if (status == 201)
            return;
        QVERIFY2(reply->body.find(std::to_string(options.maxPixels)) != std::string::npos,
                 reply->body.c_str());
        QVERIFY(service->photos("alice", "Отпуск").empty());
        if (onDisk)
            QCOMPARE(QDir(dir.filePath("photos")).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A photo stored while the limit was higher is not decoded once it is lowered: its renditions are
    // refused with the limit, and its original is still served as it is.
    void storedPictureOverALoweredLimitIsNotDecoded() {
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        const std::string original = fixtures::encodedImage(1200, 1000, "png");
        const auto [id, reply] = upload(original);
        QVERIFY(!id.empty());
        options.maxPixels = 1000000;
        startService(options);
        auto res = get("/get/alice/" + id + "/M");
        QVERIFY(res);
        QVERIFY2(res->status == 422, qPrintable(QString::number(res->status) + " " + q(res->body)));
        QVERIFY2(res->body.find("1000000") != std::string::npos, res->body.c_str());
        QCOMPARE(QDir(dir.filePath("renditions")).entryList(QDir::Files | QDir::Hidden), QStringList());
        auto orig = get("/get/alice/" + id + "/orig");
        QVERIFY(orig);
        QCOMPARE(orig->status, 200);
    }

    // Two stores over one directory, as two processes sharing a data folder, that make one photo's
    // renditions at the same moment: every file is written under a temporary name of its own, which no
    // other write uses, and moved to its final name; neither store removes or reuses the other's.
    void renditionWritesNeverShareATemporaryName() {
        QTemporaryDir dir;
        const QString renditions = dir.filePath("renditions");
        QVERIFY(QDir().mkpath(renditions));
        DirectoryWrites writes(renditions);
        QVERIFY2(writes.error().isEmpty(), qPrintable(writes.error()));
        photoservice::RenditionStore first(renditions.toStdString());
        photoservice::RenditionStore second(renditions.toStdString());
        const std::string bytes = fixtures::encodedImage(900, 600, "jpeg");
        // Each store reads its source only once neither has found the renditions made, so both make them.
        std::latch bothLooked(2);
        const auto source = [&] {
            bothLooked.arrive_and_wait();
            return photoservice::ImageSource{{}, bytes};
        };
        std::array<photoservice::RenditionStore::Image, 2> images;
        std::array<std::string, 2> errors;
        {
            std::array<std::jthread, 2> makers;
            for (std::size_t i = 0; i < makers.size(); ++i) {
                makers[i] = std::jthread([&, i] {
                    try {
                        images[i] = (i == 0 ? first : second).get("5", 4, source);
                    } catch (const std::exception& e) {
                        errors[i] = e.what();
                    }
                });
            }
        }
        QCOMPARE(errors, (std::array<std::string, 2>{}));
        QCOMPARE(first.setsMade(), std::size_t(1));
        QCOMPARE(second.setsMade(), std::size_t(1));
        for (const auto& image : images) {
            QFile file(q(image.path));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            QCOMPARE(fixtures::decodedImage(file.readAll().toStdString()).width, 300);
        }

        QStringList finals;
        for (const auto& [size, edge] : kLongEdges)
            finals << q("5-" + size + ".jpg");
        QStringList temporaries;
        QStringList movedOut;
        for (const QString& event : writes.events()) {
            if (event.startsWith("created ") && !finals.contains(event.mid(8)))
                temporaries << event.mid(8);
            if (event.startsWith("moved out "))
                movedOut << event.mid(10);
            QVERIFY2(!event.startsWith("deleted "), qPrintable(event));
        }
        temporaries.sort();
        movedOut.sort();
        QCOMPARE(temporaries.size(), 2 * int(kLongEdges.size()));
        QCOMPARE(temporaries.removeDuplicates(), qsizetype(0));
        QCOMPARE(movedOut, temporaries);
        finals.sort();
        QCOMPARE(QDir(renditions).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), finals);
    }

    // Two services sharing a data folder, asked at once for renditions of photos neither has made yet,
    // both serve whole images of the right size, the same bytes under the same validator, and leave the
    // finished files and nothing else.
    void twoServicesOnOneFolderBothServeRenditions() {
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        options.keepPhotoBytes = false;
        startService(options);
        TestService other(options);
        other.start();
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            ids.push_back(upload(fixtures::encodedImage(1600 + 200 * i, 1200, "png")).first);
            QVERIFY(!ids.back().empty());
        }
        const std::array<int, 2> ports = {service->port(), other.port()};
        for (const auto& [size, edge] : {std::pair<std::string, int>{"XL", 800}, {"XXS", 75}}) {
            for (const std::string& id : ids) {
                std::array<std::optional<httplib::Result>, 2> answers;
                {
                    std::latch bothReady(2);
                    std::array<std::jthread, 2> clients;
                    for (std::size_t i = 0; i < clients.size(); ++i) {
                        clients[i] = std::jthread([&, i] {
                            httplib::Client c("127.0.0.1", ports[i]);
                            c.set_read_timeout(20, 0);
                            bothReady.arrive_and_wait();
                            answers[i] = c.Get(("/get/alice/" + id + "/" + size).c_str());
                        });
                    }
                }
                for (const auto& answer : answers) {
                    const auto& res = *answer;
                    QVERIFY2(res, qPrintable("no reply: " + q(httplib::to_string(res.error()))));
                    QVERIFY2(res->status == 200, res->body.c_str());
                    QCOMPARE(fixtures::decodedImage(res->body).width, edge);
                    QVERIFY(res->body.compare(res->body.size() - 2, 2, "\xff\xd9") == 0);
                    QVERIFY(!res->get_header_value("ETag").empty());
                }
                QCOMPARE((*answers[0])->body, (*answers[1])->body);
                QCOMPARE((*answers[0])->get_header_value("ETag"), (*answers[1])->get_header_value("ETag"));
            }
        }
        QStringList finals;
        for (const std::string& id : ids) {
            for (const auto& [size, edge] : kLongEdges)
                finals << q(id + "-" + size + ".jpg");
        }
        finals.sort();
        QCOMPARE(
            QDir(dir.filePath("renditions")).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
            finals);
    }

    // A picture with a wide-gamut colour profile is converted from it: the renditions show the colours it
    // shows, in sRGB, not its raw numbers read as sRGB. A picture without a profile keeps its numbers. The
    // expected colours come from the published primaries of both spaces.
    void wideGamutColoursAreConvertedToSrgb_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<double>("red");
        QTest::addColumn<double>("green");
        QTest::addColumn<double>("blue");
        const Rgb srgbGreenInP3 = convertColour({0, 255, 0}, kSrgbToXyz, kP3ToXyz);
        QTest::newRow("sRGB's pure green in Display P3, PNG")
            << "png"
            << "p3" << srgbGreenInP3[0] << srgbGreenInP3[1] << srgbGreenInP3[2];
        QTest::newRow("sRGB's pure green in Display P3, JPEG")
            << "jpeg"
            << "p3" << srgbGreenInP3[0] << srgbGreenInP3[1] << srgbGreenInP3[2];
        QTest::newRow("a soft green in Display P3, PNG") << "png"
                                                         << "p3" << 100.0 << 200.0 << 100.0;
        QTest::newRow("a soft green in Display P3, JPEG") << "jpeg"
                                                          << "p3" << 100.0 << 200.0 << 100.0;
        QTest::newRow("no profile, PNG") << "png"
                                         << "" << 100.0 << 200.0 << 100.0;
        QTest::newRow("no profile, JPEG") << "jpeg"
                                          << "" << 100.0 << 200.0 << 100.0;
    }
    void wideGamutColoursAreConvertedToSrgb() {
        QFETCH(QString, format);
        QFETCH(QString, profile);
        QFETCH(double, red);
        QFETCH(double, green);
        QFETCH(double, blue);
        const Rgb written = {std::round(red), std::round(green), std::round(blue)};
        const Rgb expected = profile.isEmpty() ? written : convertColour(written, kP3ToXyz, kSrgbToXyz);
        if (!profile.isEmpty()) {
            // The row is only worth anything where the conversion moves the colour far.
            double moved = 0;
            for (int c = 0; c < 3; ++c)
                moved = std::max(moved, std::abs(expected[c] - written[c]));
            QVERIFY2(moved > 40, qPrintable(describe(written) + " -> " + describe(expected)));
        }
        const auto [id, reply] = upload(flatPicture(written, profile.toStdString(), format.toStdString()));
        QVERIFY2(!id.empty(), reply ? reply->body.c_str() : "no reply");
        for (const std::string size : {"XXXS", "M"}) {
            auto res = get("/get/alice/" + id + "/" + size);
            QVERIFY(res);
            QCOMPARE(res->status, 200);
            QVERIFY(!fixtures::decodedImage(res->body).hasIcc);
            const Rgb served = centreColour(res->body);
            for (int c = 0; c < 3; ++c) {
                QVERIFY2(std::abs(served[c] - expected[c]) <= 4,
                         qPrintable(q(size) + ": served " + describe(served) + ", expected " +
                                    describe(expected)));
            }
        }
    }

    // However many first views arrive at once, no more photos are decoded at a time than there are cores;
    // the others wait for a slot and are then made as well.
    void decodingIsBoundedToTheCores() {
        const unsigned slots = photoservice::decodeLoad().slotCount;
        QCOMPARE(slots, std::max(1u, std::thread::hardware_concurrency()));
        // A PNG is decoded whole, which keeps every making long enough for all of them to be under way
        // together if nothing held them back.
        const std::string png = fixtures::encodedImage(2400, 1800, "png");
        const std::size_t makers = 2 * slots + 2;
        std::vector<std::string> widths(makers);
        {
            std::latch allReady(static_cast<std::ptrdiff_t>(makers));
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < makers; ++i) {
                threads.emplace_back([&, i] {
                    allReady.arrive_and_wait();
                    try {
                        const auto set = photoservice::makeRenditions(photoservice::ImageSource{{}, png});
                        widths[i] = std::to_string(fixtures::decodedImage(set[6]).width);
                    } catch (const std::exception& e) {
                        widths[i] = e.what();
                    }
                });
            }
        }
        QCOMPARE(widths, std::vector<std::string>(makers, "800"));
        const auto load = photoservice::decodeLoad();
        QVERIFY2(load.peak >= 1 && load.peak <= slots,
                 qPrintable(QString("%1 at once, %2 slots").arg(load.peak).arg(slots)));
    }

    // Strangers' files reach only the loaders of the formats the service takes. A picture libvips' own search
    // would hand to ImageMagick (PPM) or to a loader not written for hostile files (SVG) is not read, and
    // those loaders stay blocked for any other caller in the process.
    void strangersFilesReachOnlyTheirOwnLoaders_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("blocked"); // libvips' own search finds a blocked loader
        QTest::newRow("PPM") << QByteArray("P3\n2 2\n255\n0 0 0 1 1 1 2 2 2 3 3 3\n") << false;
        QTest::newRow("SVG") << QByteArray(
                                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                                    "<rect width=\"10\" height=\"10\"/></svg>")
                             << true;
    }
    void strangersFilesReachOnlyTheirOwnLoaders() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, blocked);
        photoservice::startImageLibrary();
        const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
        QVERIFY(!photoservice::readImageHeader(photoservice::ImageSource{{}, view}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 photoservice::makeRenditions(photoservice::ImageSource{{}, view}));
        vips_error_clear();
        VipsImage* image =
            vips_image_new_from_buffer(bytes.constData(), std::size_t(bytes.size()), "", nullptr);
        const QString error = vips_error_buffer();
        vips_error_clear();
        if (image)
            g_object_unref(image);
        if (blocked) {
            QVERIFY(!image);
            QVERIFY2(error.contains("blocked"), qPrintable(error));
        } else {
            QVERIFY2(image, qPrintable(error)); // libvips reads it; the service does not
        }
    }

    // A file that is not an image is refused with 415 and leaves nothing behind, in memory or on disk.
    void notAnImageIsRefused_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text") << QByteArray("just some text, not a picture");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("JPEG mark, then no JPEG") << QByteArrayLiteral("\xff\xd8\xff\xe0 not really a jpeg");
        QTest::newRow("PNG signature alone") << QByteArrayLiteral("\x89PNG\r\n\x1a\n");
        QTest::newRow("BM of a text") << QByteArray("BMW is a car maker");
    }
    void notAnImageIsRefused() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        TestService::Options options;
        options.dataDir = dir.path().toStdString();
        startService(options);
        const auto [id, reply] = upload(bytes.toStdString());
        QVERIFY(reply);
        QCOMPARE(reply->status, 415);
        QVERIFY(service->photos("alice", "Отпуск").empty());
        QCOMPARE(QDir(dir.filePath("photos")).entryList(QDir::Files), QStringList());
        // Nothing took a photo number either: the next photo is the first one.
        const auto [next, nextReply] = upload(fixtures::encodedImage(10, 10, "jpeg"));
        QCOMPARE(service->photos("alice", "Отпуск").size(), std::size_t(1));
    }

    // The photo's page (the entry's rel="alternate" link): the photo, its title, its album and the very
    // links and forum code the program offers, with every user text escaped.
    void photoPageOffersTheProgramsLinks() {
        albumId = service->addAlbum("alice", "Tom & <Jerry>");
        QVERIFY(service->setAlbumListed(albumId, true)); // a public album is named on its photos' pages
        const auto [id, reply] = upload(fixtures::encodedImage(64, 48, "jpeg"), "<b>Кот & 'пёс'</b>.jpg");
        QVERIFY(!id.empty());
        const auto href = [&](const QString& attribute) {
            const auto m =
                QRegularExpression("<[^>]*" + attribute +
                                   "[^>]*href=\"([^\"]+)\"|<[^>]*href=\"([^\"]+)\"[^>]*" + attribute)
                    .match(q(reply->body));
            return m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        };
        const QString pageUrl = href("rel=\"alternate\"");
        QCOMPARE(pageUrl, q("http://" + service->hostPort() + "/users/alice/view/" + id + "/"));
        const QString small = href("size=\"XXS\"") + ".jpg";
        const QString medium = href("size=\"M\"") + ".jpg";
        const QString large = href("size=\"XL\"") + ".jpg";
        const QString original = href("size=\"orig\"") + ".jpg";

        auto res = get(QUrl(pageUrl).path().toStdString());
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(q(res->get_header_value("Content-Type")), QString("text/html; charset=utf-8"));
        const QString page = q(res->body);
        QVERIFY(page.contains("<html lang=\"ru\">"));
        QVERIFY(page.contains("<h1>&lt;b&gt;Кот &amp; &apos;пёс&apos;&lt;/b&gt;.jpg</h1>"));
        QVERIFY(!page.contains("<b>"));
        QVERIFY(page.contains("href=\"http://" + q(service->hostPort()) + q(service->albumPagePath(albumId)) +
                              "\">Tom &amp; &lt;Jerry&gt;</a>"));
        QVERIFY(!page.contains("<Jerry>"));
        QVERIFY(page.contains("max-width:100%") && page.contains("max-height:85vh")); // fits the window
        for (const QString& link : {pageUrl, small, medium, large, original})
            QVERIFY2(page.contains("value=\"" + link + "\""), qPrintable(link));
        for (const QString& link : {small, medium, large, original}) {
            const QString code = "[url=" + pageUrl + "][img]" + link + "[/img][/url]";
            QVERIFY2(page.contains(">" + code + "</textarea>"), qPrintable(code));
        }
        // The web page and Markdown codes, as a textarea gives them back.
        const auto codeIn = [&](const QString& id) {
            QString text = QRegularExpression("<textarea id=\"" + id + "\"[^>]*>([^<]*)</textarea>")
                               .match(page)
                               .captured(1);
            for (const auto& [entity, c] :
                 {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}})
                text.replace(entity, c);
            return text;
        };
        QCOMPARE(codeIn("html-medium"),
                 "<a href=\"" + pageUrl + "\"><img src=\"" + medium +
                     "\" alt=\"&lt;b&gt;Кот &amp; &apos;пёс&apos;&lt;/b&gt;.jpg\"></a>");
        QCOMPARE(codeIn("markdown-large"), "[![<b>Кот & 'пёс'</b>.jpg](" + large + ")](" + pageUrl + ")");
        QCOMPARE(codeIn("html-original").count(original), 1);
        QCOMPARE(codeIn("markdown-small").count(small), 1);
        for (const char* label : {"Ссылка на изображение:", "Маленький:", "Средний:", "Большой:", "Оригинал:",
                                  "Для форума (BBCode)", "Для сайта (HTML)", "Markdown"})
            QVERIFY2(page.contains(QString::fromUtf8(label)), label);
        QVERIFY(!page.contains("<script"));

        // The picture on the page is served.
        const auto shown = QRegularExpression("<img src=\"([^\"]+)\"").match(page).captured(1);
        auto image = get(QUrl(shown).path().toStdString());
        QVERIFY(image);
        QCOMPARE(image->status, 200);
        QCOMPARE(fixtures::decodedImage(image->body).width, 64);

        auto missing = get("/users/alice/view/999999/");
        QVERIFY(missing);
        QCOMPARE(missing->status, 404);
    }

    // A title or an address cannot break out of the Markdown code it is put in.
    void markdownCodeKeepsItsShape_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("code");
        QTest::newRow("plain") << "a.jpg"
                               << "http://h/i"
                               << "[![a.jpg](http://h/i)](http://h/p)";
        QTest::newRow("brackets") << "a]](x)[b.jpg"
                                  << "http://h/i"
                                  << "[![a\\]\\](x)\\[b.jpg](http://h/i)](http://h/p)";
        QTest::newRow("backslash") << "a\\].jpg"
                                   << "http://h/i"
                                   << "[![a\\\\\\].jpg](http://h/i)](http://h/p)";
        QTest::newRow("line breaks") << "a\r\n# b.jpg"
                                     << "http://h/i"
                                     << "[![a  # b.jpg](http://h/i)](http://h/p)";
        QTest::newRow("address") << "a.jpg"
                                 << "http://h/i (1)<x>"
                                 << "[![a.jpg](http://h/i%20%281%29%3Cx%3E)](http://h/p)";
    }
    void markdownCodeKeepsItsShape() {
        QFETCH(QString, title);
        QFETCH(QString, url);
        QFETCH(QString, code);
        QCOMPARE(q(photoservice::markdownCode("http://h/p", url.toStdString(), title.toStdString())), code);
    }

    void albumPageIsAGridOfThumbnails() {
        albumId = service->addAlbum("alice", "Море & <горы>");
        std::vector<std::string> ids;
        for (const char* name : {"one.jpg", "two<.jpg", "three.jpg"})
            ids.push_back(upload(fixtures::encodedImage(400, 300, "jpeg"), name).first);
        auto res = get(service->albumPagePath(albumId));
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        const QString page = q(res->body);
        QVERIFY(page.contains("<h1>Море &amp; &lt;горы&gt;</h1>"));
        QVERIFY(page.contains("alt=\"two&lt;.jpg\""));
        const auto thumbnails =
            QRegularExpression("<a href=\"([^\"]+)\"><img src=\"([^\"]+)\"").globalMatch(page);
        QStringList pages;
        QStringList images;
        for (auto it = thumbnails; it.hasNext();) {
            const auto m = it.next();
            pages << m.captured(1);
            images << m.captured(2);
        }
        QCOMPARE(pages.size(), 3);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            QCOMPARE(pages[int(i)], q("http://" + service->hostPort() + "/users/alice/view/" + ids[i] + "/"));
            auto thumbnail = get(QUrl(images[int(i)]).path().toStdString());
            QVERIFY(thumbnail);
            QCOMPARE(fixtures::decodedImage(thumbnail->body).width, 150);
        }

        const std::string empty = service->addAlbum("alice", "Пусто");
        res = get(service->albumPagePath(empty));
        QVERIFY(res);
        QVERIFY(q(res->body).contains("В альбоме пока нет фотографий."));
        res = get("/users/alice/album/999999/");
        QVERIFY(res);
        QCOMPARE(res->status, 404);
    }

    // A request the service will not take is refused from its head, before any of its body is sent; the
    // reply says so and the connection ends.
    void refusedFromTheHeadersAlone_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("authorization");
        QTest::addColumn<QString>("length");
        QTest::addColumn<bool>("expectContinue");
        QTest::addColumn<int>("status");
        QTest::newRow("photo without a token") << "PHOTOS"
                                               << ""
                                               << "1000" << false << 401;
        QTest::newRow("photo with a wrong token") << "PHOTOS"
                                                  << "OAuth 0123456789abcdef0123456789abcdef"
                                                  << "1000" << false << 401;
        QTest::newRow("photo over 2 GiB") << "PHOTOS"
                                          << "TOKEN"
                                          << "2147483649" << false << 413;
        QTest::newRow("photo over 2 GiB, waiting for 100") << "PHOTOS"
                                                           << "TOKEN"
                                                           << "2147483649" << true << 413;
        QTest::newRow("photo without a token, waiting for 100") << "PHOTOS"
                                                                << ""
                                                                << "1000" << true << 401;
        QTest::newRow("album entry over 64 KiB") << "/api/users/alice/albums/"
                                                 << "TOKEN"
                                                 << "65537" << false << 413;
        QTest::newRow("album entry without a token") << "/api/users/alice/albums/"
                                                     << ""
                                                     << "100" << false << 401;
    }
    void refusedFromTheHeadersAlone() {
        QFETCH(QString, path);
        QFETCH(QString, authorization);
        QFETCH(QString, length);
        QFETCH(bool, expectContinue);
        QFETCH(int, status);
        if (path == "PHOTOS")
            path = q(photosPath());
        if (authorization == "TOKEN")
            authorization = q("OAuth " + token);
        service->clearRequests();
        // The connection closes at once; a service that kept it open for a next request would hold it
        // for its keep-alive time of several seconds.
        LoopbackConnection connection(service->port(), 3);
        QVERIFY(connection.connected());
        std::string head = "POST " + path.toStdString() +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + length.toStdString() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n";
        if (!authorization.isEmpty())
            head += "Authorization: " + authorization.toStdString() + "\r\n";
        if (expectContinue)
            head += "Expect: 100-continue\r\n";
        QVERIFY(connection.send(head + "\r\n"));
        const std::string reply = connection.receiveAll();
        QVERIFY2(reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, reply.c_str());
        QVERIFY(reply.find("\r\nConnection: close\r\n") != std::string::npos);
        QVERIFY(connection.closed());
        QCOMPARE(service->requests().size(), std::size_t(1));
        QVERIFY(service->photos("alice", "Отпуск").empty());
    }

    // A body sent without a declared length is held to the same limit as it arrives.
    void chunkedPhotoOverTheLimitIsRefused() {
        TestService::Options options;
        options.maxPhotoSize = 100000;
        startService(options);
        httplib::Headers headers = {{"Authorization", "OAuth " + token}};
        const std::string jpeg = fixtures::encodedImage(8, 8, "jpeg");
        const std::string padded = jpeg + std::string(200000, 'x');
        auto res = client().Post(
            photosPath().c_str(), headers,
            [&](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t n = std::min<std::size_t>(16384, padded.size() - offset);
                sink.write(padded.data() + offset, n);
                if (offset + n == padded.size())
                    sink.done();
                return true;
            },
            "image/jpeg");
        // The service may close before the client has sent everything; either way nothing is stored.
        if (res)
            QCOMPARE(res->status, 413);
        QVERIFY(service->photos("alice", "Отпуск").empty());
        auto fits = client().Post(photosPath().c_str(), headers, jpeg, "image/jpeg");
        QVERIFY(fits);
        QCOMPARE(fits->status, 201);
    }

    // The photo size limit is the most a photo request's body may hold: a body of exactly the limit is
    // taken, one byte more is refused, whether its length is declared up front or it comes in chunks, as
    // a form or as the bare image.
    void photoSizeLimitIsTheLargestBodyTaken_data() {
        QTest::addColumn<bool>("form");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("overLimit"); // bytes of the body beyond the limit
        QTest::addColumn<int>("status");
        QTest::newRow("form, declared length, at the limit") << true << false << 0 << 201;
        QTest::newRow("form, declared length, one byte over") << true << false << 1 << 413;
        QTest::newRow("form, chunked, at the limit") << true << true << 0 << 201;
        QTest::newRow("form, chunked, one byte over") << true << true << 1 << 413;
        QTest::newRow("image, declared length, at the limit") << false << false << 0 << 201;
        QTest::newRow("image, declared length, one byte over") << false << false << 1 << 413;
        QTest::newRow("image, chunked, at the limit") << false << true << 0 << 201;
        QTest::newRow("image, chunked, one byte over") << false << true << 1 << 413;
    }
    void photoSizeLimitIsTheLargestBodyTaken() {
        QFETCH(bool, form);
        QFETCH(bool, chunked);
        QFETCH(int, overLimit);
        QFETCH(int, status);
        const std::string jpeg = fixtures::encodedImage(64, 48, "jpeg");
        std::string body = jpeg;
        std::string contentType = "image/jpeg";
        if (form) {
            body = "--kvorbel\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
                   "Content-Type: image/jpeg\r\n\r\n" +
                   jpeg + "\r\n--kvorbel--\r\n";
            contentType = "multipart/form-data; boundary=kvorbel";
        }
        TestService::Options options;
        options.maxPhotoSize = body.size() - std::size_t(overLimit);
        startService(options);
        const httplib::Headers headers = {{"Authorization", "OAuth " + token}};
        int answered = 0;
        std::string answer;
        if (chunked) {
            // In chunks smaller than the limit, so that only their sum can be over it. Over a raw socket:
            // the service answers a body over the limit before it has all arrived and reads no more of
            // it, and a client library that fails on its unsent rest would hide the answer.
            constexpr std::size_t kChunk = 256;
            LoopbackConnection c(service->port());
            QVERIFY(c.connected());
            const std::string request =
                "POST " + photosPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: OAuth " + token +
                "\r\nContent-Type: " + contentType +
                "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunkedBody(body, kChunk);
            c.send(request); // may fall short once the service has answered
            const std::string reply = c.receiveAll();
            QVERIFY2(reply.rfind("HTTP/1.1 ", 0) == 0, reply.c_str());
            answered = std::stoi(reply.substr(9, 3));
            answer = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
        } else {
            auto res = client().Post(photosPath().c_str(), headers, body, contentType);
            QVERIFY(res);
            answered = res->status;
            answer = res->body;
        }
        QVERIFY2(answered == status, qPrintable(QString::number(answered) + " " + q(answer)));
        const auto photos = service->photos("alice", "Отпуск");
        if (status == 201) {
            QCOMPARE(photos.size(), std::size_t(1));
            QCOMPARE(photos[0].bytes, jpeg);
        } else {
            QVERIFY(photos.empty());
        }
    }

    // 40 connections that dribble a request head a byte every 2 s each hold a worker for as long as they
    // keep sending; other clients' requests are still answered while every one of them is connected.
    void slowClientsDoNotShutOutOthers() {
        constexpr int kSlowClients = 40;
        const std::string dribble = "GET /api/me/ HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::vector<std::unique_ptr<LoopbackConnection>> slow;
        for (int i = 0; i < kSlowClients; ++i) {
            slow.push_back(std::make_unique<LoopbackConnection>(service->port()));
            QVERIFY(slow.back()->connected());
            QVERIFY(slow.back()->send(dribble.substr(0, 1)));
        }
        // Stopped and joined when the test returns, also early from a failed check.
        std::jthread sender([&](std::stop_token stop) {
            for (std::size_t at = 1; !stop.stop_requested(); ++at) {
                for (int i = 0; i < 20 && !stop.stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::string byte(1, at < dribble.size() ? dribble[at] : 'z');
                for (auto& connection : slow)
                    connection->send(byte);
            }
        });
        // Each request is on a connection made after all the slow ones. A service whose workers they all
        // hold would leave it waiting for as long as they keep sending; the client's 20 s read timeout
        // ends that wait with a failure instead.
        for (int round = 0; round < 3; ++round) {
            auto res = client().Get("/api/me/", {{"Authorization", "OAuth " + token}});
            QVERIFY2(res, qPrintable("no reply: " + q(httplib::to_string(res.error()))));
            QCOMPARE(res->status, 200);
        }
        // The slow clients were there all along: none was answered or dropped to make room.
        for (const auto& connection : slow)
            QVERIFY(connection->idle());
    }

    // One line per request, with its true status and size, and never a token: neither the query nor any
    // header is written.
    void accessLogHasOneLinePerRequestAndNoToken() {
        {
            std::lock_guard lock(accessLogMutex);
            accessLog.clear();
        }
        const std::string secret = "0123456789abcdef0123456789abcdef";
        auto res =
            client().Get(("/api/me/?access_token=" + secret).c_str(), {{"Authorization", "OAuth " + token}});
        QVERIFY(res);
        res = client().Get("/api/me/", {{"Authorization", "OAuth " + secret}});
        QVERIFY(res);
        res = grantToBob();
        QVERIFY(res);
        QCOMPARE(res->status, 302);
        res = client().Get("/no/such%0Apage");
        QVERIFY(res);
        const std::string jpeg = fixtures::encodedImage(4, 4, "jpeg");
        const auto [id, reply] = upload(jpeg);
        QVERIFY(!id.empty());
        res = get("/get/alice/" + id + "/orig");
        QVERIFY(res);
        // A line is written once its reply has gone out, which the client may see first.
        QTRY_COMPARE(accessLogSize(), std::size_t(9));
        std::vector<std::string> lines;
        {
            std::lock_guard lock(accessLogMutex);
            lines = accessLog;
        }
        const QStringList expected = {
            "^GET /api/me/ 200 \\d+ \\d+\\.\\dms$",
            "^GET /api/me/ 401 \\d+ \\d+\\.\\dms$",
            "^GET /signin 200 \\d+ \\d+\\.\\dms$",
            "^POST /signin 303 \\d+ \\d+\\.\\dms$",
            "^GET /authorize 200 \\d+ \\d+\\.\\dms$",
            "^POST /authorize/allow 302 \\d+ \\d+\\.\\dms$",
            "^GET /no/such%250Apage 404 10 \\d+\\.\\dms$",
            "^POST " + QRegularExpression::escape(q(photosPath())) + " 201 \\d+ \\d+\\.\\dms$",
            "^GET /get/alice/" + q(id) + "/orig 200 " + QString::number(jpeg.size()) + " \\d+\\.\\dms$"};
        // Requests on separate connections may finish their lines in either order.
        for (const QString& pattern : expected) {
            const auto matches = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return QRegularExpression(pattern).match(q(line)).hasMatch();
            });
            QVERIFY2(matches == 1, qPrintable(pattern));
        }
        for (const std::string& line : lines) {
            QVERIFY(line.find(secret) == std::string::npos);
            QVERIFY(line.find(token) == std::string::npos);
            QVERIFY(line.find("bob") == std::string::npos); // nor a form's login or password
        }
    }

    // Behind a reverse proxy every link and page carries the public address, whatever Host line the
    // proxy passes on.
    void publicAddressIsInEveryLinkAndPage() {
        TestService::Options options;
        options.publicUrl = "https://photos.example.org/";
        startService(options);
        const std::string publicUrl = "https://photos.example.org";
        httplib::Headers headers = {{"Authorization", "OAuth " + token}};
        auto me = client().Get("/api/me/", headers);
        QVERIFY(me);
        QVERIFY(me->body.find("href=\"" + publicUrl + "/api/users/alice/albums/\"") != std::string::npos);
        auto feed = client().Get("/api/users/alice/albums/");
        QVERIFY(feed);
        const auto [id, reply] = upload(fixtures::encodedImage(20, 20, "jpeg"));
        QVERIFY(!id.empty());
        auto page = client().Get(("/users/alice/view/" + id + "/").c_str());
        QVERIFY(page);
        auto allow = grantToBob();
        QVERIFY(allow);
        QCOMPARE(allow->status, 302);
        QVERIFY(allow->get_header_value("Location").rfind(publicUrl + "/oauth/done#access_token=", 0) == 0);
        for (const std::string* body :
             std::initializer_list<const std::string*>{&me->body, &feed->body, &reply->body, &page->body}) {
            const auto links =
                QRegularExpression("(?:href|src|value)=\"(http[^\"]*)\"").globalMatch(q(*body));
            int count = 0;
            for (auto it = links; it.hasNext(); ++count)
                QVERIFY2(it.next().captured(1).startsWith(q(publicUrl + "/")), body->c_str());
            QVERIFY(count > 0);
            QVERIFY(body->find(service->hostPort()) == std::string::npos);
        }
    }

    void listenAddressAndPublicUrlAreChecked_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("publicUrl");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("every interface") << "0.0.0.0"
                                         << "" << true;
        QTest::newRow("https origin") << "127.0.0.1"
                                      << "https://photos.example.org" << true;
        QTest::newRow("with port and path") << "127.0.0.1"
                                            << "https://example.org:8443/photos" << true;
        QTest::newRow("host name") << "localhost"
                                   << "" << false;
        QTest::newRow("other scheme") << "127.0.0.1"
                                      << "ftp://photos.example.org" << false;
        QTest::newRow("no host") << "127.0.0.1"
                                 << "https://" << false;
        QTest::newRow("quote") << "127.0.0.1"
                               << "https://a.org/\"><script>" << false;
        QTest::newRow("blank") << "127.0.0.1"
                               << "https://a b.org" << false;
    }
    void listenAddressAndPublicUrlAreChecked() {
        QFETCH(QString, host);
        QFETCH(QString, publicUrl);
        QFETCH(bool, accepted);
        TestService::Options options;
        options.host = host.toStdString();
        options.publicUrl = publicUrl.toStdString();
        TestService other(options);
        if (!accepted) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, other.start());
            return;
        }
        other.start();
        httplib::Client c("127.0.0.1", other.port());
        auto res = c.Get("/lastversion.txt");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        other.stop();
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestPhotoServing)
#include "test_photo_serving.moc"
