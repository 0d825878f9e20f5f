#pragma once

// What a photo carries besides its pixels, read with exiv2 as a visitor's tools would: every Exif, IPTC and
// XMP value by exiv2's key, and the colour profile. Only for tests that link exiv2.

#include "metadata.h"

#include <exiv2/exiv2.hpp>

#include <map>
#include <string>

namespace fixtures {

struct Metadata {
    std::map<std::string, std::string> values; // Exif, IPTC and XMP, by exiv2's keys
    std::string icc;
};

// The bytes of an image exiv2 holds, as its last writeMetadata left them.
inline std::string openedBytes(Exiv2::Image& image) {
    Exiv2::BasicIo& io = image.io();
    io.open();
    const Exiv2::DataBuf written = io.read(io.size());
    io.close();
    return std::string(reinterpret_cast<const char*>(written.pData_),
                       static_cast<std::size_t>(written.size_));
}

inline Metadata metadataOf(const std::string& bytes) {
    photoservice::startMetadataLibrary();
    Metadata m;
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), long(bytes.size()));
    image->readMetadata();
    for (const auto& d : image->exifData())
        m.values[d.key()] = d.toString();
    for (const auto& d : image->iptcData())
        m.values[d.key()] = d.toString();
    for (const auto& d : image->xmpData())
        m.values[d.key()] = d.toString();
    if (image->iccProfileDefined())
        m.icc.assign(reinterpret_cast<const char*>(image->iccProfile()->pData_),
                     static_cast<std::size_t>(image->iccProfile()->size_));
    return m;
}

} // namespace fixtures
