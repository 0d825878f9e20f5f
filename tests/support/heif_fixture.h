#pragma once

// HEIC and AVIF files for the tests, written with libheif from a Qt picture, the way a phone
// stores a portrait photo: as the sensor saw it, turned a quarter clockwise by the file's
// rotation property.

#include <QByteArray>
#include <QImage>

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace kvorbel::test {

inline void checkHeif(heif_error error) {
    if (error.code != heif_error_Ok)
        throw std::runtime_error(std::string("libheif: ") + error.message);
}

inline heif_error appendHeifBytes(heif_context*, const void* data, std::size_t size, void* bytes) {
    static_cast<QByteArray*>(bytes)->append(static_cast<const char*>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "written"};
}

// `stored` as a HEIF file of `coding` (HEVC for HEIC, AV1 for AVIF) that shows it turned a
// quarter clockwise.
inline QByteArray sidewaysHeifOf(const QImage& stored, heif_compression_format coding) {
    const QImage rgb = stored.convertToFormat(QImage::Format_RGB888);
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* encoderRaw = nullptr;
    checkHeif(heif_context_get_encoder_for_format(context.get(), coding, &encoderRaw));
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(encoderRaw, heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder.get(), 90);
    heif_image* imageRaw = nullptr;
    checkHeif(heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                &imageRaw));
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(imageRaw, heif_image_release);
    checkHeif(heif_image_add_plane(image.get(), heif_channel_interleaved, rgb.width(), rgb.height(), 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + std::size_t(y) * std::size_t(stride), rgb.constScanLine(y),
                    std::size_t(rgb.width()) * 3);
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    options->image_orientation = heif_orientation_rotate_90_cw;
    checkHeif(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), nullptr));
    QByteArray bytes;
    heif_writer writer{1, appendHeifBytes};
    checkHeif(heif_context_write(context.get(), &writer, &bytes));
    return bytes;
}

// A picture whose top-left quarter is white and the rest dark blue: where the white quarter
// ends up tells how a picture was turned.
inline QImage markedPicture(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB888);
    picture.fill(QColor(20, 30, 90));
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x)
            picture.setPixelColor(x, y, Qt::white);
    return picture;
}

} // namespace kvorbel::test
