#include "upload/bmp_to_jpeg.h"

#include <QFile>
#include <QImage>
#include <QImageReader>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <jpeglib.h>

namespace kvorbel {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// to the setjmp in writeJpeg. Only libjpeg's C frames lie between the two.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void stayQuiet(j_common_ptr) {}

// The one owner of a compressor: destroyed on every path, the error path included.
struct JpegCompressor {
    JpegErrors errors{};
    jpeg_compress_struct cinfo{};

    JpegCompressor() {
        cinfo.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = jumpOut;
        errors.manager.output_message = stayQuiet;
    }
    ~JpegCompressor() { jpeg_destroy_compress(&cinfo); }
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;
};

// Writes `rgb` (Format_RGB888) to `out`. No object with a destructor may be created between
// the setjmp and the end of the compression: a longjmp would skip it.
bool writeJpeg(QImage& rgb, FILE* out) {
    JpegCompressor jpeg;
    jpeg_compress_struct& cinfo = jpeg.cinfo;
    if (setjmp(jpeg.errors.jump) != 0)
        return false;
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = JDIMENSION(rgb.width());
    cinfo.image_height = JDIMENSION(rgb.height());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rgb.scanLine(int(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

// The new JPEG is written beside the target and renamed over it only when complete. The
// temporary file takes a short name of its own, so a target whose name is as long as a name may
// be still gets one.
bool writeJpegFile(QImage& rgb, const QString& target) {
    const QByteArray targetName = QFile::encodeName(target);
    const qsizetype slash = targetName.lastIndexOf('/');
    QByteArray temp = targetName.left(slash + 1) + ".jpeg-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    FILE* out = ::fdopen(fd, "wb");
    if (out == nullptr) {
        ::close(fd);
        ::unlink(temp.constData());
        return false;
    }
    bool ok = writeJpeg(rgb, out);
    ok = std::fflush(out) == 0 && !std::ferror(out) && ok;
    ok = std::fclose(out) == 0 && ok;
    ok = ok && ::rename(temp.constData(), targetName.constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

} // namespace

bool convertBmpToJpeg(const QString& source, const QString& target) {
    QImageReader reader(source);
    reader.setAutoTransform(false);
    return writeJpegImage(reader.read(), target);
}

bool writeJpegImage(QImage image, const QString& target) {
    if (image.isNull())
        return false;
    // An alpha channel has no place in a JPEG; the colours are kept as they are.
    if (image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_RGB32);
    image = image.convertToFormat(QImage::Format_RGB888);
    if (image.isNull())
        return false;
    return writeJpegFile(image, target);
}

} // namespace kvorbel
