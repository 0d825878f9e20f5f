#include "image_fixtures.h"
#include "metadata.h"
#include "metadata_fixtures.h"
#include "test_outcome.h"
#include "test_service.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <httplib.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <cstring>
#include <latch>
#include <optional>
#include <set>
#include <thread>

using fixtures::Metadata;
using fixtures::metadataOf;
using photoservice::TestService;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every text the fixture writes about a person, a place or a camera's identity carries one of these, so a
// search of the served bytes finds any of them that survived, whatever block it hides in.
const std::array<std::string, 3> kMarkers = {"Ivanova", "Tver", "SN-47"};

// The private keys the fixture writes, as exiv2 names them.
const std::set<std::string> kPrivateKeys = {
    "Exif.Image.Artist",
    "Exif.Image.Copyright",
    "Exif.Photo.CameraOwnerName",
    "Exif.Photo.BodySerialNumber",
    "Exif.Photo.LensSerialNumber",
    "Exif.Photo.MakerNote",
    "Exif.Image.GPSTag",
    "Exif.GPSInfo.GPSLatitudeRef",
    "Exif.GPSInfo.GPSLatitude",
    "Exif.GPSInfo.GPSLongitudeRef",
    "Exif.GPSInfo.GPSLongitude",
    "Exif.GPSInfo.GPSAltitude",
    "Exif.Canon.OwnerName",
    "Exif.Canon.SerialNumber",
    "Iptc.Application2.City",
    "Iptc.Application2.SubLocation",
    "Iptc.Application2.ProvinceState",
    "Iptc.Application2.CountryName",
    "Iptc.Application2.Byline",
    "Xmp.exif.GPSLatitude",
    "Xmp.exif.GPSLongitude",
    "Xmp.photoshop.City",
    "Xmp.photoshop.State",
    "Xmp.photoshop.Country",
    "Xmp.iptc.Location",
    "Xmp.iptcExt.LocationShown",
    "Xmp.iptcExt.LocationShown[1]",
    "Xmp.iptcExt.LocationShown[1]/iptcExt:City",
    "Xmp.dc.creator",
    "Xmp.aux.SerialNumber",
};

// What the fixture writes that is neither place nor person, and stays.
const std::vector<std::pair<std::string, std::string>> kKeptValues = {
    {"Exif.Image.Make", "Canon"},
    {"Exif.Image.Model", "Canon EOS 5D"},
    {"Exif.Image.Orientation", "6"},
    {"Iptc.Application2.Caption", "A quiet morning"},
    {"Xmp.dc.title", "lang=\"x-default\" A quiet morning"},
};

// A flat grey picture in JPEG, PNG or WebP with libvips's sRGB colour profile.
std::string imageWithProfile(int width, int height, const std::string& format) {
    photoservice::startImageLibrary();
    VipsImage* black = nullptr;
    VipsImage* grey = nullptr;
    if (vips_black(&black, width, height, "bands", 3, nullptr))
        throw std::runtime_error(vips_error_buffer());
    fixtures::ImagePtr blackHolder(black);
    if (vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr))
        throw std::runtime_error(vips_error_buffer());
    fixtures::ImagePtr image(grey);
    void* buffer = nullptr;
    std::size_t length = 0;
    int failed = 0;
    if (format == "jpeg")
        failed = vips_jpegsave_buffer(image.get(), &buffer, &length, "profile", "srgb", nullptr);
    else if (format == "png")
        failed = vips_pngsave_buffer(image.get(), &buffer, &length, "profile", "srgb", nullptr);
    else
        failed = vips_webpsave_buffer(image.get(), &buffer, &length, "profile", "srgb", nullptr);
    if (failed)
        throw std::runtime_error(vips_error_buffer());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

Exiv2::Image::AutoPtr openImage(const std::string& bytes) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                           static_cast<long>(bytes.size()));
    image->readMetadata();
    return image;
}

// A camera photo as a phone makes it: the position in Exif, XMP and IPTC, the owner's and author's names,
// serial numbers and a Canon maker note, turned by its orientation tag, with the colour profile it had.
std::string withPrivateMetadata(const std::string& plain) {
    photoservice::startMetadataLibrary();
    auto image = openImage(plain);
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Model"] = "Canon EOS 5D";
    exif["Exif.Image.Orientation"] = uint16_t(6);
    exif["Exif.Image.Artist"] = "Artist Ivanova";
    exif["Exif.Image.Copyright"] = "(c) Ivanova";
    exif["Exif.Photo.CameraOwnerName"] = "Owner Ivanova";
    exif["Exif.Photo.BodySerialNumber"] = "SN-4711";
    exif["Exif.Photo.LensSerialNumber"] = "SN-4712";
    exif["Exif.Canon.OwnerName"] = "Canon owner Ivanova";
    exif["Exif.Canon.SerialNumber"] = uint32_t(4713);
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    Exiv2::URationalValue latitude, longitude, altitude;
    latitude.read("56/1 51/1 3600/100");
    longitude.read("35/1 54/1 1200/100");
    altitude.read("140/1");
    exif["Exif.GPSInfo.GPSLatitude"] = latitude;
    exif["Exif.GPSInfo.GPSLongitude"] = longitude;
    exif["Exif.GPSInfo.GPSAltitude"] = altitude;
    if (image->imageType() != Exiv2::ImageType::webp) { // WebP has no IPTC block
        Exiv2::IptcData& iptc = image->iptcData();
        iptc["Iptc.Application2.City"] = "Tver";
        iptc["Iptc.Application2.SubLocation"] = "Tver, Sovetskaya street";
        iptc["Iptc.Application2.ProvinceState"] = "Tver oblast";
        iptc["Iptc.Application2.CountryName"] = "Russia near Tver";
        iptc["Iptc.Application2.Byline"] = "Byline Ivanova";
        iptc["Iptc.Application2.Caption"] = "A quiet morning";
    }
    Exiv2::XmpData& xmp = image->xmpData();
    xmp["Xmp.exif.GPSLatitude"] = "56,51.6N";
    xmp["Xmp.exif.GPSLongitude"] = "35,54.2E";
    xmp["Xmp.photoshop.City"] = "Tver";
    xmp["Xmp.photoshop.State"] = "Tver oblast";
    xmp["Xmp.photoshop.Country"] = "Russia near Tver";
    xmp["Xmp.iptc.Location"] = "Tver embankment";
    Exiv2::XmpTextValue bag;
    bag.setXmpArrayType(Exiv2::XmpValue::xaBag);
    xmp.add(Exiv2::XmpKey("Xmp.iptcExt.LocationShown"), &bag);
    xmp["Xmp.iptcExt.LocationShown[1]/iptcExt:City"] = "Shown in Tver";
    xmp["Xmp.dc.creator"] = "Creator Ivanova";
    xmp["Xmp.aux.SerialNumber"] = "SN-4714";
    xmp["Xmp.dc.title"] = "A quiet morning";
    image->writeMetadata();
    return fixtures::openedBytes(*image);
}

std::uint32_t bigEndian32(const std::string& b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<unsigned char>(b[at + 3]);
}

std::uint32_t littleEndian32(const std::string& b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8) | static_cast<unsigned char>(b[at]);
}

// The coded picture, without any metadata: a JPEG's bytes from its start of scan to its end, a PNG's IDAT
// chunks, a WebP's VP8/VP8L/ALPH chunks. "" when the file's structure is not what its format says.
std::string imageData(const std::string& b) {
    if (b.rfind("\xff\xd8", 0) == 0) {
        std::size_t at = 2;
        while (at + 4 <= b.size() && static_cast<unsigned char>(b[at]) == 0xFF) {
            if (static_cast<unsigned char>(b[at + 1]) == 0xDA)
                return b.substr(at);
            at += 2 + (static_cast<unsigned char>(b[at + 2]) * 256u + static_cast<unsigned char>(b[at + 3]));
        }
        return {};
    }
    std::string data;
    if (b.rfind("\x89PNG\r\n\x1a\n", 0) == 0) {
        for (std::size_t at = 8; at + 12 <= b.size();) {
            const std::uint32_t length = bigEndian32(b, at);
            if (b.compare(at + 4, 4, "IDAT") == 0)
                data += b.substr(at + 8, length);
            at += 12 + length;
        }
        return data;
    }
    if (b.rfind("RIFF", 0) == 0 && b.compare(8, 4, "WEBP") == 0) {
        for (std::size_t at = 12; at + 8 <= b.size();) {
            const std::uint32_t length = littleEndian32(b, at + 4);
            const std::string fourcc = b.substr(at, 4);
            if (fourcc == "VP8 " || fourcc == "VP8L" || fourcc == "ALPH")
                data += fourcc + b.substr(at + 8, length);
            at += 8 + length + (length & 1);
        }
    }
    return data;
}

// What must hold of a photo served in place of the fixture: no private key and no marker left, the other
// tags, the orientation, the profile and the coded picture as they were.
void checkClean(const std::string& served, const std::string& upload) {
    for (const std::string& marker : kMarkers)
        QVERIFY2(served.find(marker) == std::string::npos, ("still there: " + marker).c_str());
    const Metadata m = metadataOf(served);
    for (const auto& [key, value] : m.values) {
        QVERIFY2(!kPrivateKeys.count(key), ("still there: " + key + " = " + value).c_str());
        const std::string group = key.substr(5, key.find('.', 5) - 5);
        QVERIFY2(!(key.rfind("Exif.", 0) == 0 && Exiv2::ExifTags::isMakerGroup(group)),
                 ("maker note still there: " + key).c_str());
        QVERIFY2(key.rfind("Exif.GPSInfo.", 0) != 0, ("still there: " + key).c_str());
    }
    const Metadata before = metadataOf(upload);
    for (const auto& [key, value] : kKeptValues) {
        if (!before.values.count(key))
            continue; // IPTC, where the format has none
        QVERIFY2(m.values.count(key), ("lost: " + key).c_str());
        QCOMPARE(q(m.values.at(key)), q(value));
    }
    QVERIFY(!before.icc.empty());
    QVERIFY2(m.icc == before.icc, "the colour profile changed");
    const std::string picture = imageData(upload);
    QVERIFY(!picture.empty());
    QVERIFY2(imageData(served) == picture, "the coded picture changed");
}

} // namespace

// The original anyone may fetch through a photo's "orig" link says nothing about where the photo was
// taken or whose it is; the owner's own copy stays as uploaded.
class TestPhotoPrivacy : public QObject {
    Q_OBJECT

    std::unique_ptr<TestService> service;
    std::unique_ptr<QTemporaryDir> dataDir;
    std::string token;
    std::string albumId;

    void startService(TestService::Options options) {
        service.reset();
        service = std::make_unique<TestService>(options);
        service->start();
        token = service->createAccount("alice");
        albumId = service->addAlbum("alice", "Отпуск");
    }

    // Memory: the photo's bytes kept in memory; disk: written to a data directory, read from there.
    TestService::Options optionsFor(const QString& storage) {
        TestService::Options options;
        if (storage == "disk") {
            dataDir = std::make_unique<QTemporaryDir>();
            options.dataDir = dataDir->path().toStdString();
            options.keepPhotoBytes = false;
        }
        return options;
    }

    QString publicOriginals() const { return dataDir->filePath("public-originals"); }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        return c;
    }

    std::string upload(const std::string& bytes) {
        const std::string album = albumId.substr(albumId.size() - 6);
        httplib::MultipartFormDataItems items = {{"image", bytes, "photo.jpg", "image/jpeg"}};
        auto res = client().Post(("/api/users/alice/album/" + album + "/photos/").c_str(),
                                 {{"Authorization", "OAuth " + token}}, items);
        if (!res || res->status != 201)
            return {};
        return QRegularExpression("/get/alice/([0-9a-z]+)/orig\"")
            .match(q(res->body))
            .captured(1)
            .toStdString();
    }

    std::string ownersCopy(const QString& storage, const std::string& id) const {
        if (storage == "memory")
            return service->photos("alice", "Отпуск").at(0).bytes;
        QFile file(dataDir->filePath(q("photos/" + id + ".jpg")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(unreadable)");
    }

private Q_SLOTS:
    void cleanup() {
        service.reset();
        dataDir.reset();
    }

    // Through the service: both links of the original, JPEG and PNG, kept in memory or on disk. The copy
    // is made once: the second request gets the same bytes, and on disk one file holds it.
    void privateMetadataIsRemoved_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("storage");
        QTest::addColumn<QString>("mediaType");
        QTest::newRow("JPEG in memory") << "jpeg"
                                        << "memory"
                                        << "image/jpeg";
        QTest::newRow("JPEG on disk") << "jpeg"
                                      << "disk"
                                      << "image/jpeg";
        QTest::newRow("PNG in memory") << "png"
                                       << "memory"
                                       << "image/png";
        QTest::newRow("PNG on disk") << "png"
                                     << "disk"
                                     << "image/png";
    }
    void privateMetadataIsRemoved() {
        QFETCH(QString, format);
        QFETCH(QString, storage);
        QFETCH(QString, mediaType);
        startService(optionsFor(storage));
        const std::string photo = withPrivateMetadata(imageWithProfile(64, 48, format.toStdString()));
        // What is looked for afterwards is there to be found.
        if (format == "jpeg")
            QVERIFY(photo.find(kMarkers[0]) != std::string::npos);
        const Metadata uploaded = metadataOf(photo);
        for (const std::string& key : kPrivateKeys)
            QVERIFY2(uploaded.values.count(key), ("the fixture lacks " + key).c_str());
        const std::string id = upload(photo);
        QVERIFY(!id.empty());

        std::string first;
        for (const std::string suffix : {"/orig", "/orig.jpg"}) {
            auto res = client().Get(("/get/alice/" + id + suffix).c_str());
            QVERIFY(res);
            QVERIFY2(res->status == 200, res->body.c_str());
            QCOMPARE(q(res->get_header_value("Content-Type")), mediaType);
            QCOMPARE(q(res->get_header_value("X-Content-Type-Options")), QString("nosniff"));
            QVERIFY(res->get_header_value("Content-Disposition").find(id + ".") != std::string::npos);
            checkClean(res->body, photo);
            if (QTest::currentTestFailed())
                return;
            if (first.empty())
                first = res->body;
            QVERIFY2(res->body == first, "the second request got other bytes");
        }
        QVERIFY2(ownersCopy(storage, id) == photo, "the owner's copy changed");
        if (storage == "disk")
            QCOMPARE(QDir(publicOriginals()).entryList(QDir::Files | QDir::Hidden), QStringList{q(id)});
    }

    // The metadata module rewrites a WebP's metadata as it does the others', without encoding it again.
    void webpIsCleanedWithoutEncodingAgain() {
        const std::string photo = withPrivateMetadata(imageWithProfile(64, 48, "webp"));
        QVERIFY(photo.find(kMarkers[0]) != std::string::npos);
        const Metadata uploaded = metadataOf(photo);
        for (const std::string& key : kPrivateKeys) {
            if (key.rfind("Iptc.", 0) != 0) // WebP has no IPTC block
                QVERIFY2(uploaded.values.count(key), ("the fixture lacks " + key).c_str());
        }
        const auto clean = photoservice::withoutPrivateMetadata(photo);
        QVERIFY(clean);
        checkClean(*clean, photo);
    }

    // A photo without any private metadata comes back byte for byte, and nothing is written for it.
    void cleanPhotoIsServedAsUploaded_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QString>("storage");
        for (const QString storage : {"memory", "disk"}) {
            QTest::addRow("JPEG turned by its orientation, %s", qPrintable(storage))
                << "jpeg" << 6 << storage;
            QTest::addRow("PNG, %s", qPrintable(storage)) << "png" << 0 << storage;
            QTest::addRow("GIF, %s", qPrintable(storage)) << "gif" << 0 << storage;
        }
    }
    void cleanPhotoIsServedAsUploaded() {
        QFETCH(QString, format);
        QFETCH(int, orientation);
        QFETCH(QString, storage);
        startService(optionsFor(storage));
        const std::string photo = fixtures::encodedImage(64, 48, format.toStdString(), orientation);
        const std::string id = upload(photo);
        QVERIFY(!id.empty());
        for (const std::string suffix : {"/orig", "/orig.jpg"}) {
            auto res = client().Get(("/get/alice/" + id + suffix).c_str());
            QVERIFY(res);
            QCOMPARE(res->status, 200);
            QVERIFY2(res->body == photo, "the photo was changed");
        }
        if (storage == "disk")
            QVERIFY(QDir(publicOriginals()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // With keepMetadata (--keep-metadata) the original is the upload, byte for byte.
    void keepMetadataServesTheUpload_data() {
        QTest::addColumn<QString>("storage");
        QTest::newRow("memory") << "memory";
        QTest::newRow("disk") << "disk";
    }
    void keepMetadataServesTheUpload() {
        QFETCH(QString, storage);
        TestService::Options options = optionsFor(storage);
        options.keepMetadata = true;
        startService(options);
        const std::string photo = withPrivateMetadata(imageWithProfile(64, 48, "jpeg"));
        const std::string id = upload(photo);
        QVERIFY(!id.empty());
        auto res = client().Get(("/get/alice/" + id + "/orig").c_str());
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QVERIFY2(res->body == photo, "the photo was changed");
    }

    // Several first requests at once get the same clean copy, and one file holds it, with no part of a
    // copy left beside it. A service started over the same folder serves that file without writing again.
    void simultaneousFirstRequestsShareOneCopy() {
        startService(optionsFor("disk"));
        const std::string photo = withPrivateMetadata(imageWithProfile(1600, 1200, "jpeg"));
        const std::string id = upload(photo);
        QVERIFY(!id.empty());
        std::array<std::optional<httplib::Result>, 4> answers;
        {
            std::latch allReady(answers.size());
            std::vector<std::jthread> clients;
            for (std::size_t i = 0; i < answers.size(); ++i) {
                clients.emplace_back([&, i] {
                    httplib::Client c = client();
                    allReady.arrive_and_wait();
                    answers[i] = c.Get(("/get/alice/" + id + "/orig").c_str());
                });
            }
        }
        for (const auto& answer : answers) {
            const auto& res = *answer;
            QVERIFY2(res, "no reply");
            QVERIFY2(res->status == 200, res->body.c_str());
            QVERIFY2(res->body == (*answers[0])->body, "two requests got different bytes");
        }
        checkClean((*answers[0])->body, photo);
        const QString kept = publicOriginals() + "/" + q(id);
        QCOMPARE(QDir(publicOriginals()).entryList(QDir::Files | QDir::Hidden), QStringList{q(id)});
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().toStdString() == (*answers[0])->body);
        file.close();

        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(kept).constData(), &before), 0);
        TestService::Options options;
        options.dataDir = dataDir->path().toStdString();
        options.keepPhotoBytes = false;
        service.reset();
        service = std::make_unique<TestService>(options);
        service->start();
        auto again = client().Get(("/get/alice/" + id + "/orig").c_str());
        QVERIFY(again);
        QCOMPARE(again->status, 200);
        QVERIFY(again->body == (*answers[0])->body);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(kept).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }

    // When the clean copy cannot be made, the photo with its location is not served in its place.
    void noCleanCopyMeansNoOriginal() {
        startService(optionsFor("disk"));
        const std::string photo = withPrivateMetadata(imageWithProfile(64, 48, "jpeg"));
        const std::string id = upload(photo);
        QVERIFY(!id.empty());
        QFile blocker(publicOriginals()); // a file where the copies' folder would be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto res = client().Get(("/get/alice/" + id + "/orig").c_str());
        QVERIFY(res);
        QCOMPARE(res->status, 500);
        QVERIFY(res->body.find(kMarkers[0]) == std::string::npos);
        QVERIFY(res->body.find("\xff\xd8") == std::string::npos);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestPhotoPrivacy)
#include "test_photo_privacy.moc"
