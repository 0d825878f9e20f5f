#include "upload/location_strip.h"

#include <QFile>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

namespace kvorbel {

namespace {

// exiv2's XMP parser must be set up once before threads use it.
void startExiv2() {
    static const bool started = [] {
        Exiv2::XmpParser::initialize();
        return true;
    }();
    (void)started;
}

bool isLocationExif(const Exiv2::Exifdatum& d) {
    return d.groupName() == "GPSInfo" || d.tagName() == "GPSTag";
}

bool isLocationIptc(const Exiv2::Iptcdatum& d) {
    static const std::set<std::string> names = {"LocationCode",  "LocationName", "City",       "SubLocation",
                                                "ProvinceState", "CountryCode",  "CountryName"};
    return d.groupName() == "Application2" && names.count(d.tagName()) != 0;
}

// XMP properties by namespace; a structure or an array goes as a whole (its fields' keys go on
// with "/" or "[").
bool isLocationXmp(const Exiv2::Xmpdatum& d) {
    static const std::set<std::pair<std::string, std::string>> properties = {
        {"http://ns.adobe.com/photoshop/1.0/", "City"},
        {"http://ns.adobe.com/photoshop/1.0/", "State"},
        {"http://ns.adobe.com/photoshop/1.0/", "Country"},
        {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "Location"},
        {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "CountryCode"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "LocationCreated"},
        {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "LocationShown"},
    };
    const std::string path = d.tagName();
    const std::string property = path.substr(0, path.find_first_of("/["));
    const std::string ns = Exiv2::XmpProperties::ns(d.groupName());
    // Every GPS property of the Exif schemas: position, altitude, direction, time, method.
    if ((ns == "http://ns.adobe.com/exif/1.0/" || ns == "http://cipa.jp/exif/1.0/") &&
        property.rfind("GPS", 0) == 0)
        return true;
    return properties.count({ns, property}) != 0;
}

template <typename Data, typename Predicate> void eraseIf(Data& data, Predicate matches) {
    for (auto it = data.begin(); it != data.end();)
        it = matches(*it) ? data.erase(it) : std::next(it);
}

bool tellsLocation(Exiv2::Image& image) {
    const auto& exif = image.exifData();
    const auto& iptc = image.iptcData();
    const auto& xmp = image.xmpData();
    return std::any_of(exif.begin(), exif.end(), isLocationExif) ||
           std::any_of(iptc.begin(), iptc.end(), isLocationIptc) ||
           std::any_of(xmp.begin(), xmp.end(), isLocationXmp);
}

// exiv2 0.27 hands its images over in the deprecated std::auto_ptr; they move into a unique_ptr
// at once. Null for a file exiv2 cannot read.
std::unique_ptr<Exiv2::Image> openedImage(const QString& path) {
    startExiv2();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::unique_ptr<Exiv2::Image> image(
        Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString()).release());
#pragma GCC diagnostic pop
    image->readMetadata();
    return image;
}

} // namespace

bool carriesLocation(const QString& path) {
    try {
        return tellsLocation(*openedImage(path));
    } catch (const Exiv2::AnyError&) {
        return false;
    }
}

bool copyWithoutLocation(const QString& source, const QString& target) {
    QFile::remove(target);
    if (!QFile::copy(source, target))
        return false;
    try {
        std::unique_ptr<Exiv2::Image> image = openedImage(target);
        eraseIf(image->exifData(), isLocationExif);
        eraseIf(image->iptcData(), isLocationIptc);
        eraseIf(image->xmpData(), isLocationXmp);
        // exiv2 writes the XMP packet it read when no property is left; the packet must go too.
        if (image->xmpData().empty())
            image->clearXmpPacket();
        image->writeMetadata();
        // Blocks exiv2 cannot rewrite stay as they were: read once more to be sure.
        if (!tellsLocation(*openedImage(target)))
            return true;
    } catch (const Exiv2::AnyError&) {
        // Told as a failure below.
    }
    QFile::remove(target);
    return false;
}

} // namespace kvorbel
