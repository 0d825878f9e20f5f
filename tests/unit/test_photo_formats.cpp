#include "image_fixtures.h"
#include "media_type.h"
#include "metadata.h"
#include "metadata_fixtures.h"
#include "photo_files.h"
#include "service_state.h"
#include "test_outcome.h"
#include "test_service.h"

#include <exiv2/exiv2.hpp>
#include <httplib.h>
#include <libheif/heif.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using fixtures::Metadata;
using fixtures::metadataOf;
using fixtures::openedBytes;
using photoservice::ImageFormat;
using photoservice::TestService;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

const char* const kRefusal = "the file is not a JPEG, PNG, GIF, BMP, WebP, HEIC or AVIF image";

std::string bytesOfBuffer(void* buffer, std::size_t length) {
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// A width x height picture, black but for its white top-left quarter, whose place in a served image
// shows how the picture was turned.
fixtures::ImagePtr markedPicture(int width, int height) {
    photoservice::startImageLibrary();
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3, 0);
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            for (int band = 0; band < 3; ++band)
                pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + std::size_t(band)] = 255;
        }
    }
    fixtures::ImagePtr raw(
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR));
    VipsImage* image = nullptr;
    if (!raw || vips_copy(raw.get(), &image, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
        throw std::runtime_error(vips_error_buffer());
    return fixtures::ImagePtr(image);
}

// The marked picture as a WebP lying on its side, with an Exif orientation of 6: turn a quarter clockwise.
std::string sidewaysWebp(int width, int height) {
    const fixtures::ImagePtr image = markedPicture(width, height);
    vips_image_set_int(image.get(), VIPS_META_ORIENTATION, 6);
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_webpsave_buffer(image.get(), &buffer, &length, "lossless", TRUE, nullptr))
        throw std::runtime_error(vips_error_buffer());
    return bytesOfBuffer(buffer, length);
}

void check(heif_error error) {
    if (error.code != heif_error_Ok)
        throw std::runtime_error(std::string("libheif: ") + error.message);
}

heif_error appendTo(heif_context*, const void* data, std::size_t size, void* bytes) {
    static_cast<std::string*>(bytes)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "written"};
}

// The marked picture as a HEIC or AVIF that a phone wrote: stored as the sensor saw it and turned a
// quarter clockwise by the file's rotation property (irot). With exifToo the Exif orientation says the
// same turn again, as phones write it. Made with libheif, since libvips writes no rotation property.
std::string sidewaysHeif(int width, int height, heif_compression_format coding, bool exifToo) {
    const fixtures::ImagePtr picture = markedPicture(width, height);
    std::size_t size = 0;
    void* pixels = vips_image_write_to_memory(picture.get(), &size);
    if (!pixels)
        throw std::runtime_error(vips_error_buffer());
    std::unique_ptr<void, decltype(&g_free)> pixelsHolder(pixels, g_free);

    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* encoderRaw = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), coding, &encoderRaw));
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(encoderRaw, heif_encoder_release);
    heif_image* imageRaw = nullptr;
    check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &imageRaw));
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(imageRaw, heif_image_release);
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + std::size_t(y) * std::size_t(stride),
                    static_cast<const std::uint8_t*>(pixels) + std::size_t(y) * std::size_t(width) * 3,
                    std::size_t(width) * 3);

    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    options->image_orientation = heif_orientation_rotate_90_cw;
    heif_image_handle* handleRaw = nullptr;
    check(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &handleRaw));
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        handleRaw, heif_image_handle_release);
    if (exifToo) {
        photoservice::startMetadataLibrary();
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = std::uint16_t(6);
        Exiv2::Blob tiff;
        Exiv2::ExifParser::encode(tiff, Exiv2::bigEndian, exif);
        check(heif_context_add_exif_metadata(context.get(), handle.get(), tiff.data(), int(tiff.size())));
    }
    std::string bytes;
    heif_writer writer{1, appendTo};
    check(heif_context_write(context.get(), &writer, &bytes));
    return bytes;
}

// Which quarter of a served picture is the bright one: "top left", "top right", "bottom left" or
// "bottom right"; "unreadable" when the bytes are no image.
QString brightCorner(const std::string& bytes) {
    VipsImage* loaded = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!loaded) {
        vips_error_clear();
        return "unreadable";
    }
    const fixtures::ImagePtr image(loaded);
    const std::array<std::pair<const char*, std::array<int, 2>>, 4> quarters = {{
        {"top left", {image->Xsize / 4, image->Ysize / 4}},
        {"top right", {image->Xsize * 3 / 4, image->Ysize / 4}},
        {"bottom left", {image->Xsize / 4, image->Ysize * 3 / 4}},
        {"bottom right", {image->Xsize * 3 / 4, image->Ysize * 3 / 4}},
    }};
    QString brightest = "unreadable";
    double highest = -1;
    for (const auto& [name, point] : quarters) {
        double* values = nullptr;
        int n = 0;
        if (vips_getpoint(image.get(), &values, &n, point[0], point[1], nullptr)) {
            vips_error_clear();
            return "unreadable";
        }
        if (n > 0 && values[0] > highest) {
            highest = values[0];
            brightest = name;
        }
        g_free(values);
    }
    return brightest;
}

// Every text the fixtures write about a person or a place carries one of these, so a search of the
// served bytes finds any of them that survived, whatever block it hides in.
const std::array<std::string, 2> kMarkers = {"Ivanova", "Tver"};

// Where the picture was taken and by whom, in Exif and XMP, as exiv2 names them.
const std::set<std::string> kLocationKeys = {
    "Exif.Image.Artist",    "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLongitude",
    "Xmp.exif.GPSLatitude", "Xmp.exif.GPSLongitude",    "Xmp.photoshop.City",
};

// A flat grey picture with the Display P3 colour profile, in JPEG or WebP, with what a phone writes of
// where and by whom it was taken: the position in Exif and XMP, the photographer's name, the city. The
// camera's make, which is neither, stays in a cleaned copy.
std::string locatedImage(int width, int height, const std::string& format) {
    photoservice::startImageLibrary();
    photoservice::startMetadataLibrary();
    VipsImage* black = nullptr;
    VipsImage* grey = nullptr;
    if (vips_black(&black, width, height, "bands", 3, nullptr))
        throw std::runtime_error(vips_error_buffer());
    const fixtures::ImagePtr blackHolder(black);
    if (vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr))
        throw std::runtime_error(vips_error_buffer());
    const fixtures::ImagePtr image(grey);
    void* buffer = nullptr;
    std::size_t length = 0;
    const int failed = format == "webp"
                           ? vips_webpsave_buffer(image.get(), &buffer, &length, "profile", "p3", nullptr)
                           : vips_jpegsave_buffer(image.get(), &buffer, &length, "profile", "p3", nullptr);
    if (failed)
        throw std::runtime_error(vips_error_buffer());
    const std::string plain = bytesOfBuffer(buffer, length);

    auto located =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(plain.data()), long(plain.size()));
    located->readMetadata();
    Exiv2::ExifData& exif = located->exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Image.Artist"] = "Ivanova";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    Exiv2::URationalValue latitude, longitude;
    latitude.read("56/1 51/1 3600/100");
    longitude.read("35/1 54/1 1200/100");
    exif["Exif.GPSInfo.GPSLatitude"] = latitude;
    exif["Exif.GPSInfo.GPSLongitude"] = longitude;
    Exiv2::XmpData& xmp = located->xmpData();
    xmp["Xmp.exif.GPSLatitude"] = "56,51.6N";
    xmp["Xmp.exif.GPSLongitude"] = "35,54.2E";
    xmp["Xmp.photoshop.City"] = "Tver";
    located->writeMetadata();
    return openedBytes(*located);
}

// The located JPEG made into a HEIC or AVIF by libvips, which carries its Exif, XMP and colour profile
// into the HEIF.
std::string locatedHeif(int width, int height, const std::string& format) {
    const std::string jpeg = locatedImage(width, height, "jpeg");
    VipsImage* loaded = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &loaded, nullptr))
        throw std::runtime_error(vips_error_buffer());
    const fixtures::ImagePtr image(loaded);
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_heifsave_buffer(image.get(), &buffer, &length, "compression",
                             format == "heic" ? VIPS_FOREIGN_HEIF_COMPRESSION_HEVC
                                              : VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                             nullptr))
        throw std::runtime_error(vips_error_buffer());
    return bytesOfBuffer(buffer, length);
}

// The colour profile libvips reads from an image; "" when it has none.
std::string profileOf(const std::string& bytes) {
    VipsImage* loaded = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!loaded) {
        vips_error_clear();
        return {};
    }
    const fixtures::ImagePtr image(loaded);
    const void* data = nullptr;
    std::size_t length = 0;
    if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) == 0 ||
        vips_image_get_blob(image.get(), VIPS_META_ICC_NAME, &data, &length))
        return {};
    return std::string(static_cast<const char*>(data), length);
}

// The first of the metadata a served image still carries, for a failure's message.
std::string firstOf(const Metadata& m) {
    return m.values.empty() ? std::string("none")
                            : m.values.begin()->first + " = " + m.values.begin()->second;
}

// An ISO base media file's first box, "ftyp", with these brands, as HEIF and MP4 files start; the size
// it declares is its own unless given.
std::string ftypBox(const std::string& major, const std::vector<std::string>& compatible,
                    std::uint32_t declaredSize = 0) {
    std::string brands = major + std::string(4, '\0');
    for (const std::string& brand : compatible)
        brands += brand;
    const std::uint32_t size = declaredSize != 0 ? declaredSize : std::uint32_t(8 + brands.size());
    std::string box;
    for (int shift = 24; shift >= 0; shift -= 8)
        box += char((size >> shift) & 0xFF);
    return box + "ftyp" + brands;
}

std::string riff(const std::string& form) {
    return std::string("RIFF") + std::string("\x24\x00\x00\x00", 4) + form + "VP8 ";
}

} // namespace

// WebP, HEIC and AVIF photos: taken by their first bytes, rendered upright, and served to the public with
// nothing of where they were taken or by whom; a HEIC or AVIF as a JPEG, which every browser shows.
class TestPhotoFormats : public QObject {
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
        if (albumId.empty() || service->albumTitles("alice").empty())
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

    QStringList publicOriginals() const {
        return QDir(dataDir->filePath("public-originals")).entryList(QDir::Files | QDir::Hidden);
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", service->port());
        c.set_read_timeout(20, 0);
        return c;
    }

    std::string photosPath() const {
        return "/api/users/alice/album/" + albumId.substr(albumId.size() - 6) + "/photos/";
    }

    // Uploads as a form's "image" part with that name and type, or as a raw body of that type with the
    // name as its Slug.
    httplib::Result post(const std::string& bytes, const std::string& name = "photo.jpg",
                         const std::string& type = "image/jpeg", bool raw = false) {
        const httplib::Headers authorised = {{"Authorization", "OAuth " + token}, {"Slug", name}};
        if (raw)
            return client().Post(photosPath().c_str(), authorised, bytes, type.c_str());
        const httplib::MultipartFormDataItems items = {{"image", bytes, name, type}};
        return client().Post(photosPath().c_str(), {{"Authorization", "OAuth " + token}}, items);
    }

    // The new photo's id; "" when the upload was refused.
    std::string upload(const std::string& bytes) { return idOf(post(bytes)); }

    static std::string idOf(const httplib::Result& res) {
        if (!res || res->status != 201)
            return {};
        return QRegularExpression("/get/alice/(\\w+)/orig\"").match(q(res->body)).captured(1).toStdString();
    }

    httplib::Result get(const std::string& path) { return client().Get(path.c_str()); }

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
        albumId.clear();
    }

    // The format is the first bytes' alone; a HEIF's brands tell HEIC from AVIF.
    void formatsAreKnownByTheirFirstBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("mediaType");
        QTest::addColumn<QString>("extension");
        const auto row = [](const char* name, const std::string& bytes, ImageFormat format) {
            QTest::newRow(name) << QByteArray::fromStdString(bytes) << int(format)
                                << QString(photoservice::mediaType(format))
                                << QString(photoservice::fileExtension(format));
        };
        row("WebP", riff("WEBP"), ImageFormat::Webp);
        row("RIFF of a sound", riff("WAVE"), ImageFormat::Unknown);
        row("HEIC as phones write it", ftypBox("heic", {"mif1", "heic"}), ImageFormat::Heic);
        row("HEVC image sequence", ftypBox("hevc", {"msf1", "hevc"}), ImageFormat::Heic);
        row("AVIF", ftypBox("avif", {"avif", "mif1", "miaf", "MA1B"}), ImageFormat::Avif);
        row("AVIF image sequence", ftypBox("avis", {"avis", "msf1", "miaf"}), ImageFormat::Avif);
        row("generic HEIF listing AVIF", ftypBox("mif1", {"mif1", "miaf", "avif"}), ImageFormat::Avif);
        row("generic HEIF listing HEIC", ftypBox("mif1", {"mif1", "heic"}), ImageFormat::Heic);
        row("generic HEIF listing no coding", ftypBox("mif1", {"mif1"}), ImageFormat::Heic);
        row("other major brand listing AVIF", ftypBox("miaf", {"miaf", "avif"}), ImageFormat::Avif);
        row("MP4 video", ftypBox("isom", {"isom", "iso2", "avc1", "mp41"}), ImageFormat::Unknown);
        row("AVIF brand past the box's end", ftypBox("isom", {"isom", "avif"}, 20), ImageFormat::Unknown);
        row("ftyp box at another place", "abcd" + ftypBox("heic", {"heic"}), ImageFormat::Unknown);
    }
    void formatsAreKnownByTheirFirstBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, format);
        QFETCH(QString, mediaType);
        QFETCH(QString, extension);
        const std::string_view first(bytes.constData(), std::size_t(bytes.size()));
        const ImageFormat found = photoservice::sniffImage(first.substr(0, photoservice::kSniffBytes));
        QCOMPARE(int(found), format);
        QCOMPARE(QString(photoservice::mediaType(found)), mediaType);
        QCOMPARE(QString(photoservice::fileExtension(found)), extension);
    }

    // Each format is taken whatever name and content type it came with, in a form or as a raw body, and its
    // renditions are JPEGs of their sizes. "orig" is the WebP as it came, and a JPEG of a HEIC or AVIF.
    void eachFormatIsTakenByItsBytes_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("raw");
        QTest::addColumn<QString>("origType");
        QTest::addColumn<QString>("origExtension");
        for (const bool raw : {false, true}) {
            const char* how = raw ? "raw body labelled GIF" : "form part labelled JPEG";
            QTest::addRow("WebP, %s", how) << "webp" << raw << "image/webp"
                                           << "webp";
            QTest::addRow("HEIC, %s", how) << "heic" << raw << "image/jpeg"
                                           << "jpg";
            QTest::addRow("AVIF, %s", how) << "avif" << raw << "image/jpeg"
                                           << "jpg";
        }
    }
    void eachFormatIsTakenByItsBytes() {
        QFETCH(QString, format);
        QFETCH(bool, raw);
        QFETCH(QString, origType);
        QFETCH(QString, origExtension);
        startService(optionsFor("memory"));
        const std::string bytes = fixtures::encodedImage(320, 240, format.toStdString());
        const auto res = raw ? post(bytes, "picture.gif", "image/gif", true) : post(bytes, "picture.jpg");
        QVERIFY(res);
        QVERIFY2(res->status == 201, res->body.c_str());
        const std::string id = idOf(res);
        QVERIFY(!id.empty());
        for (const auto& [size, width, height] : {std::tuple{"S", 150, 112.5}, std::tuple{"M", 300, 225.0}}) {
            auto rendition = get("/get/alice/" + id + "/" + size);
            QVERIFY(rendition);
            QCOMPARE(rendition->status, 200);
            QCOMPARE(q(rendition->get_header_value("Content-Type")), QString("image/jpeg"));
            QVERIFY(rendition->body.rfind("\xff\xd8\xff", 0) == 0);
            const auto image = fixtures::decodedImage(rendition->body);
            QCOMPARE(image.width, width);
            QVERIFY2(std::abs(image.height - height) <= 1.0, qPrintable(QString::number(image.height)));
        }
        auto orig = get("/get/alice/" + id + "/orig");
        QVERIFY(orig);
        QCOMPARE(orig->status, 200);
        QCOMPARE(q(orig->get_header_value("Content-Type")), origType);
        QCOMPARE(q(orig->get_header_value("Content-Disposition")),
                 "inline; filename=\"" + q(id) + "." + origExtension + "\"");
        if (format == "webp") {
            QVERIFY2(orig->body == bytes, "a WebP without private metadata is served as it came");
        } else {
            QVERIFY(orig->body.rfind("\xff\xd8\xff", 0) == 0);
            const auto image = fixtures::decodedImage(orig->body);
            QCOMPARE(image.width, 320);
            QCOMPARE(image.height, 240);
        }
    }

    // A photo lying on its side is served standing: a WebP turned by its Exif orientation, a HEIF by its
    // rotation property, once, also when a phone wrote the same turn into its Exif orientation as well.
    void sidewaysPicturesStandUpright_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("heif");
        QTest::newRow("WebP, Exif orientation 6")
            << QByteArray::fromStdString(sidewaysWebp(400, 200)) << false;
        QTest::newRow("HEIC, rotation property")
            << QByteArray::fromStdString(sidewaysHeif(400, 200, heif_compression_HEVC, false)) << true;
        QTest::newRow("AVIF, rotation property")
            << QByteArray::fromStdString(sidewaysHeif(400, 200, heif_compression_AV1, false)) << true;
        QTest::newRow("HEIC, rotation property and Exif orientation 6")
            << QByteArray::fromStdString(sidewaysHeif(400, 200, heif_compression_HEVC, true)) << true;
    }
    void sidewaysPicturesStandUpright() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, heif);
        startService(optionsFor("memory"));
        const std::string id = upload(bytes.toStdString());
        QVERIFY(!id.empty());
        // Stored 400 x 200 with its bright quarter at the top left; a quarter turn clockwise stands it
        // 200 x 400 with that quarter at the top right.
        std::vector<std::tuple<std::string, int, int>> sizes = {
            {"S", 75, 150}, {"M", 150, 300}, {"XXXL", 200, 400}};
        if (heif)
            sizes.emplace_back("orig", 200, 400);
        for (const auto& [size, width, height] : sizes) {
            auto res = get("/get/alice/" + id + "/" + size);
            QVERIFY(res);
            QCOMPARE(res->status, 200);
            const auto image = fixtures::decodedImage(res->body);
            QVERIFY2(image.width == width && image.height == height,
                     qPrintable(q(size) + QString(": %1 x %2").arg(image.width).arg(image.height)));
            QVERIFY2(brightCorner(res->body) == "top right",
                     qPrintable(q(size) + ": " + brightCorner(res->body)));
            // What the served JPEG says of its orientation would turn it once more in a browser.
            const Metadata m = metadataOf(res->body);
            QVERIFY2(!m.values.count("Exif.Image.Orientation") ||
                         m.values.at("Exif.Image.Orientation") == "1",
                     size.c_str());
        }
    }

    // A WebP's position, in Exif and in XMP, and its photographer's name are left out of the original
    // anyone may fetch, which stays a WebP; its colour profile and the camera's make stay.
    void webpIsServedWithoutLocation_data() {
        QTest::addColumn<QString>("storage");
        QTest::newRow("memory") << "memory";
        QTest::newRow("disk") << "disk";
    }
    void webpIsServedWithoutLocation() {
        QFETCH(QString, storage);
        startService(optionsFor(storage));
        const std::string photo = locatedImage(64, 48, "webp");
        const Metadata uploaded = metadataOf(photo);
        for (const std::string& key : kLocationKeys)
            QVERIFY2(uploaded.values.count(key), ("the fixture lacks " + key).c_str());
        const std::string id = upload(photo);
        QVERIFY(!id.empty());
        auto res = get("/get/alice/" + id + "/orig");
        QVERIFY(res);
        QVERIFY2(res->status == 200, res->body.c_str());
        QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/webp"));
        QCOMPARE(q(res->get_header_value("Content-Disposition")), "inline; filename=\"" + q(id) + ".webp\"");
        QVERIFY(res->body.rfind("RIFF", 0) == 0 && res->body.compare(8, 4, "WEBP") == 0);
        for (const std::string& marker : kMarkers)
            QVERIFY2(res->body.find(marker) == std::string::npos, ("still there: " + marker).c_str());
        const Metadata served = metadataOf(res->body);
        for (const auto& [key, value] : served.values) {
            QVERIFY2(!kLocationKeys.count(key), ("still there: " + key + " = " + value).c_str());
            QVERIFY2(key.rfind("Exif.GPSInfo.", 0) != 0, ("still there: " + key).c_str());
        }
        QCOMPARE(q(served.values.count("Exif.Image.Make") ? served.values.at("Exif.Image.Make") : ""),
                 QString("Canon"));
        QVERIFY(!uploaded.icc.empty());
        QVERIFY2(served.icc == uploaded.icc, "the colour profile changed");
        const auto image = fixtures::decodedImage(res->body);
        QCOMPARE(image.width, 64);
        QCOMPARE(image.height, 48);
        QVERIFY2(ownersCopy(storage, id) == photo, "the owner's copy changed");
        if (storage == "disk")
            QCOMPARE(publicOriginals(), QStringList{q(id)});
    }

    // The original anyone may fetch of a HEIC or AVIF is a JPEG of its full size with its colour profile
    // and no metadata at all: no position, no name. It is made once, kept like the other public copies,
    // and marked immutable; the upload itself stays as it came.
    void heifOriginalIsACleanJpeg_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("storage");
        for (const QString format : {"heic", "avif"}) {
            for (const QString storage : {"memory", "disk"})
                QTest::addRow("%s, %s", qPrintable(format), qPrintable(storage)) << format << storage;
        }
    }
    void heifOriginalIsACleanJpeg() {
        QFETCH(QString, format);
        QFETCH(QString, storage);
        startService(optionsFor(storage));
        const std::string photo = locatedHeif(320, 240, format.toStdString());
        // What is looked for afterwards is there to be found.
        for (const std::string& marker : kMarkers)
            QVERIFY2(photo.find(marker) != std::string::npos, ("the fixture lacks " + marker).c_str());
        const std::string profile = profileOf(photo);
        QVERIFY(!profile.empty());
        const std::string id = upload(photo);
        QVERIFY(!id.empty());

        std::string first;
        for (const std::string suffix : {"/orig", "/orig.jpg"}) {
            auto res = get("/get/alice/" + id + suffix);
            QVERIFY(res);
            QVERIFY2(res->status == 200, res->body.c_str());
            QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/jpeg"));
            QCOMPARE(q(res->get_header_value("Content-Disposition")),
                     "inline; filename=\"" + q(id) + ".jpg\"");
            QCOMPARE(q(res->get_header_value("X-Content-Type-Options")), QString("nosniff"));
            QVERIFY(res->get_header_value("Cache-Control").find("immutable") != std::string::npos);
            QVERIFY(!res->get_header_value("ETag").empty());
            QVERIFY(res->body.rfind("\xff\xd8\xff", 0) == 0);
            for (const std::string& marker : kMarkers)
                QVERIFY2(res->body.find(marker) == std::string::npos, ("still there: " + marker).c_str());
            const Metadata served = metadataOf(res->body);
            QVERIFY2(served.values.empty(), ("metadata left: " + firstOf(served)).c_str());
            QVERIFY2(served.icc == profile, "the colour profile was not kept");
            const auto image = fixtures::decodedImage(res->body);
            QCOMPARE(image.width, 320);
            QCOMPARE(image.height, 240);
            if (first.empty())
                first = res->body;
            QVERIFY2(res->body == first, "the second request got other bytes");
        }
        QVERIFY2(ownersCopy(storage, id) == photo, "the owner's copy changed");
        if (storage == "disk") {
            QCOMPARE(publicOriginals(), QStringList{q(id)});
            QFile kept(dataDir->filePath(q("public-originals/" + id)));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QVERIFY(kept.readAll().toStdString() == first);
        }
    }

    // With keepMetadata a HEIC's original is still a JPEG, now with the HEIC's Exif, position included, and
    // upright as it stands. It is kept apart from the clean copy: the same data served later without
    // keepMetadata gives the clean JPEG.
    void keepMetadataKeepsTheExifInTheJpeg_data() {
        QTest::addColumn<QString>("storage");
        QTest::newRow("memory") << "memory";
        QTest::newRow("disk") << "disk";
    }
    void keepMetadataKeepsTheExifInTheJpeg() {
        QFETCH(QString, storage);
        TestService::Options options = optionsFor(storage);
        options.keepMetadata = true;
        startService(options);
        const std::string photo = locatedHeif(320, 240, "heic");
        const std::string id = upload(photo);
        QVERIFY(!id.empty());
        auto res = get("/get/alice/" + id + "/orig");
        QVERIFY(res);
        QVERIFY2(res->status == 200, res->body.c_str());
        QCOMPARE(q(res->get_header_value("Content-Type")), QString("image/jpeg"));
        QVERIFY(res->body.rfind("\xff\xd8\xff", 0) == 0);
        const Metadata kept = metadataOf(res->body);
        QVERIFY2(kept.values.count("Exif.GPSInfo.GPSLatitude"), "the position was not kept");
        QCOMPARE(q(kept.values.at("Exif.GPSInfo.GPSLatitude")), QString("56/1 51/1 3600/100"));
        QVERIFY2(kept.values.count("Exif.Image.Artist"), "the photographer was not kept");
        QVERIFY(!kept.values.count("Exif.Image.Orientation") ||
                kept.values.at("Exif.Image.Orientation") == "1");
        if (storage == "memory")
            return;

        QCOMPARE(publicOriginals(), QStringList{q(id + "-with-metadata")});
        options.keepMetadata = false;
        startService(options);
        auto clean = get("/get/alice/" + id + "/orig");
        QVERIFY(clean);
        QVERIFY2(clean->status == 200, clean->body.c_str());
        QCOMPARE(q(clean->get_header_value("Content-Type")), QString("image/jpeg"));
        QVERIFY(clean->get_header_value("ETag") != res->get_header_value("ETag"));
        const Metadata served = metadataOf(clean->body);
        QVERIFY2(served.values.empty(), ("metadata left: " + firstOf(served)).c_str());
        QCOMPARE(publicOriginals(), (QStringList{q(id), q(id + "-with-metadata")}));
    }

    // A file that starts as a HEIF but whose boxes are cut short is refused as no image, and nothing of it
    // is kept.
    void truncatedHeifIsRefused_data() {
        QTest::addColumn<QByteArray>("bytes");
        const std::string heic = fixtures::encodedImage(320, 240, "heic");
        const std::string avif = fixtures::encodedImage(320, 240, "avif");
        QTest::newRow("HEIC cut in half") << QByteArray::fromStdString(heic.substr(0, heic.size() / 2));
        QTest::newRow("HEIC without its last byte")
            << QByteArray::fromStdString(heic.substr(0, heic.size() - 1));
        QTest::newRow("AVIF cut in half") << QByteArray::fromStdString(avif.substr(0, avif.size() / 2));
        QTest::newRow("HEIC's ftyp box alone") << QByteArray::fromStdString(heic.substr(0, 64));
    }
    void truncatedHeifIsRefused() {
        QFETCH(QByteArray, bytes);
        startService(optionsFor("disk"));
        const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
        // Taken for a HEIF by its first bytes: the refusal is the header's, which cannot be read.
        QVERIFY(photoservice::isHeif(photoservice::sniffImage(view.substr(0, photoservice::kSniffBytes))));
        const auto res = post(bytes.toStdString());
        QVERIFY(res);
        QCOMPARE(res->status, 415);
        QCOMPARE(q(res->body).trimmed(), QString(kRefusal));
        QVERIFY(service->photos("alice", "Отпуск").empty());
        QCOMPARE(QDir(dataDir->filePath("photos")).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The pixel limit holds for the new formats as for the others, from the header: at the limit a photo is
    // taken, one pixel over it is refused, and nothing over it is decoded.
    void pixelLimitHolds_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("WebP") << "webp";
        QTest::newRow("HEIC") << "heic";
        QTest::newRow("AVIF") << "avif";
    }
    void pixelLimitHolds() {
        QFETCH(QString, format);
        const std::string bytes = fixtures::encodedImage(320, 240, format.toStdString());
        const std::uint64_t pixels = 320 * 240;
        TestService::Options options = optionsFor("memory");
        options.maxPixels = pixels;
        startService(options);
        QVERIFY(!upload(bytes).empty());
        options.maxPixels = pixels - 1;
        startService(options);
        const auto refused = post(bytes);
        QVERIFY(refused);
        QVERIFY2(refused->status == 422, refused->body.c_str());

        const photoservice::ImageSource source{{}, bytes};
        QVERIFY_THROWS_EXCEPTION(photoservice::TooManyPixels,
                                 photoservice::makeRenditions(source, pixels - 1));
        QCOMPARE(fixtures::decodedImage(photoservice::makeRenditions(source, pixels)[4]).width, 300);
        if (format != "webp")
            QVERIFY_THROWS_EXCEPTION(photoservice::TooManyPixels,
                                     photoservice::fullSizeJpeg(source, false, pixels - 1));
    }

    // The owner's own copy of a HEIC or AVIF is the upload byte for byte, with its real media type, kept
    // by no cache; the public original of the same photo is the JPEG.
    void ownersOriginalIsTheUpload_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("storage");
        QTest::addColumn<QString>("mediaType");
        for (const QString storage : {"memory", "disk"}) {
            QTest::addRow("HEIC, %s", qPrintable(storage)) << "heic" << storage << "image/heic";
            QTest::addRow("AVIF, %s", qPrintable(storage)) << "avif" << storage << "image/avif";
        }
    }
    void ownersOriginalIsTheUpload() {
        QFETCH(QString, format);
        QFETCH(QString, storage);
        QFETCH(QString, mediaType);
        const std::string photo = locatedHeif(64, 48, format.toStdString());
        photoservice::ServiceState state(optionsFor(storage));
        state.ensureLoaded();
        QVERIFY(state.store->addAccount("dave", "", 1));
        photoservice::PhotoRecord record;
        record.login = "dave";
        record.albumNumber = state.store->addAlbum("dave", "Album", "", 1).number;
        record.photo.id = state.store->reservePhotoId();
        record.photo.filename = "IMG_0001.HEIC";
        record.photo.contentType = "image/heic";
        record.photo.size = photo.size();
        record.created = 1;
        if (storage == "memory") {
            record.photo.bytes = photo;
        } else {
            QFile file(q(state.photoFile(record.photo.id)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(photo.data(), qint64(photo.size())), qint64(photo.size()));
        }
        QVERIFY(state.store->addPhoto(record));
        const std::string& id = record.photo.id;

        photoservice::PhotoFiles files(state);
        const photoservice::Reply reply = files.ownersOriginal(record);
        QCOMPARE(reply.status, 200);
        QCOMPARE(q(reply.contentType), mediaType);
        std::string body = reply.body;
        if (!reply.filePath.empty()) {
            QFile file(q(reply.filePath));
            QVERIFY(file.open(QIODevice::ReadOnly));
            body = file.readAll().toStdString();
            QCOMPARE(reply.fileSize, photo.size());
        }
        QVERIFY2(body == photo, "the owner's copy is not the upload");
        const std::multimap<std::string, std::string> headers(reply.headers.begin(), reply.headers.end());
        const auto header = [&](const std::string& name) {
            const auto it = headers.find(name);
            return it == headers.end() ? QString() : q(it->second);
        };
        QCOMPARE(header("Cache-Control"), QString("private, no-store"));
        QCOMPARE(header("Content-Disposition"), "inline; filename=\"" + q(id) + "." + format + "\"");
        QCOMPARE(header("X-Content-Type-Options"), QString("nosniff"));
        QVERIFY(!reply.immutable);
        QVERIFY(reply.etag.empty());

        const photoservice::Reply published = files.image("dave", id, "orig");
        QCOMPARE(published.status, 200);
        QCOMPARE(q(published.contentType), QString("image/jpeg"));
        QVERIFY(published.immutable);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestPhotoFormats)
#include "test_photo_formats.moc"
