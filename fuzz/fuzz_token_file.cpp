// The token file reader: the file's bytes decoded by their byte-order mark or as Windows-1251,
// every line break as CR LF; and for a token of printable ASCII, a write followed by a read.
//
// Input: the bytes of the token file.

#include "fuzz_support.h"

#include "core/token_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <exception>

using namespace kvorbel;

namespace {

QString programDir;

void writeBytes(const QByteArray& bytes) {
    QFile file(programDir + QStringLiteral("token"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort(); // the fuzzer's own temporary directory must be writable
}

bool printableAscii(const QByteArray& bytes) {
    for (const char c : bytes)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static QTemporaryDir dir;
    if (!dir.isValid())
        std::abort();
    programDir = dir.path() + QLatin1Char('/');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    writeBytes(bytes);
    const std::optional<QString> token = readTokenFile(programDir);
    FUZZ_CHECK(token.has_value());

    // Every line break comes back as CR LF: no lone CR, no lone LF.
    const QString& text = *token;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\r'))
            FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'));
        if (text[i] == QLatin1Char('\n'))
            FUZZ_CHECK(i > 0 && text[i - 1] == QLatin1Char('\r'));
    }
    // Without a mark and without line breaks, one character per byte.
    if (!bytes.startsWith("\xEF\xBB\xBF") && !bytes.startsWith("\xFF\xFE") && !bytes.startsWith("\xFE\xFF") &&
        !bytes.contains('\r') && !bytes.contains('\n'))
        FUZZ_CHECK(text.size() == bytes.size());

    if (printableAscii(bytes)) {
        writeTokenFile(programDir, QString::fromLatin1(bytes));
        QFile file(programDir + QStringLiteral("token"));
        FUZZ_CHECK(file.open(QIODevice::ReadOnly) && file.readAll() == bytes);
        FUZZ_CHECK(readTokenFile(programDir) == QString::fromLatin1(bytes));
    }
    return 0;
}
