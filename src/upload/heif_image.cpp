/*
 * Recognises HEIF files and turns their primary picture into an sRGB QImage or a JPEG, through
 * libheif. A picture passes from context to handle to decoded image, and its pixels are then
 * copied into the QImage, which outlives all three. Those three sit in unique_ptrs, so an
 * exception from check() or unreadable() releases them on the way out. convertHeifToJpeg() catches
 * such exceptions and returns false; heifPictureSize() and readHeifPicture() let them through.
 */
#include "upload/heif_image.h"

#include "upload/bmp_to_jpeg.h"

#include <QColorSpace>
#include <QFile>

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace kvorbel {

namespace {

using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
using Image = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

[[noreturn]] void unreadable(const QString& path, const heif_error& error) {
    // The two-argument arg() fills both places in one pass, so a "%2" inside the path is not taken
    // for a placeholder. The message is copied, so the exception does not depend on libheif's
    // memory.
    throw std::runtime_error(QStringLiteral("Не удалось прочитать изображение HEIF из файла \"%1\": %2")
                                 .arg(path, QString::fromUtf8(error.message))
                                 .toStdString());
}

void check(const QString& path, const heif_error& error) {
    if (error.code != heif_error_Ok)
        unreadable(path, error);
}

// The file must be read into the context before a handle can be asked for. A failure throws before
// the handle is wrapped, so the result is never null on a normal return.
Handle primaryImage(const QString& path, const Context& context) {
    check(path, heif_context_read_from_file(context.get(), QFile::encodeName(path).constData(), nullptr));
    heif_image_handle* handle = nullptr;
    check(path, heif_context_get_primary_image_handle(context.get(), &handle));
    return Handle(handle, heif_image_handle_release);
}

// The colour space the file declares: an ICC profile, or the primaries and transfer of an
// nclx box. An invalid space when there is none or Qt does not know it; sRGB is then assumed.
QColorSpace colourSpaceOf(const heif_image_handle* handle) {
    switch (heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
        // An empty or unreadable profile gives an invalid space, which leaves the pixels
        // unconverted.
        QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
        if (icc.isEmpty() ||
            heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok)
            return {};
        return QColorSpace::fromIccProfile(icc);
    }
    case heif_color_profile_type_nclx: {
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || nclx == nullptr)
            return {};
        // Copied out first, because the free below ends the life of nclx.
        const auto primaries = nclx->color_primaries;
        heif_nclx_color_profile_free(nclx);
        // The phones' wide gamut; other primaries are taken as sRGB's (Qt knows no others that
        // phones write).
        if (primaries == heif_color_primaries_SMPTE_EG_432_1)
            return QColorSpace(QColorSpace::Primaries::DciP3D65, QColorSpace::TransferFunction::SRgb);
        return {};
    }
    default:
        return {};
    }
}

} // namespace

bool isHeifFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The file type box stands at the start, so a short read is enough. A smaller file passes its
    // real length, and any answer other than a plain "supported" counts as no.
    const QByteArray head = file.read(64);
    return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), int(head.size())) ==
           heif_filetype_yes_supported;
}

QSize heifPictureSize(const QString& path) {
    Context context(heif_context_alloc(), heif_context_free);
    // The size comes from the handle, so no pixels are decoded.
    const Handle handle = primaryImage(path, context);
    return {heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get())};
}

QImage readHeifPicture(const QString& path) {
    Context context(heif_context_alloc(), heif_context_free);
    const Handle handle = primaryImage(path, context);
    heif_image* decoded = nullptr;
    // libheif applies the rotation and mirroring properties while decoding.
    check(path, heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                  nullptr));
    // Owned from here on, so the throws below release the decoded image too.
    const Image image(decoded, heif_image_release);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // libheif reported no error here, so one is made up to send the case through the same message.
    if (plane == nullptr || width <= 0 || height <= 0)
        unreadable(path, heif_error{heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "нет точек"});
    QImage picture(width, height, QImage::Format_RGB888);
    // QImage reports a failed allocation by being null rather than by throwing.
    if (picture.isNull())
        throw std::runtime_error(
            QStringLiteral("Изображение \"%1\" слишком велико для памяти").arg(path).toStdString());
    // Rows are copied one by one because the two strides can differ: at width 5 a row holds 15
    // bytes, but QImage pads its line to 16.
    for (int y = 0; y < height; ++y)
        std::memcpy(picture.scanLine(y), plane + qsizetype(y) * stride, std::size_t(width) * 3);
    const QColorSpace space = colourSpaceOf(handle.get());
    if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) {
        // setColorSpace() only labels the pixels; the conversion after it changes their values and
        // needs that label as its starting point.
        picture.setColorSpace(space);
        picture.convertToColorSpace(QColorSpace::SRgb);
    }
    return picture;
}

bool convertHeifToJpeg(const QString& source, const QString& target) {
    try {
        // The picture is read completely before writeJpegImage() starts, so a failed decode leaves
        // an existing target untouched.
        return writeJpegImage(readHeifPicture(source), target);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kvorbel
