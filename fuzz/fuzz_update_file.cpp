// The update information file: split into the version line and the notes, the version compared
// with the program's own, and the question text built from it.
//
// Input: the bytes of lastversion.txt.

#include "fuzz_support.h"

#include "settings/update_file.h"

using namespace kvorbel;

namespace {

bool hasLineBreak(const QByteArray& line) {
    return line.contains('\r') || line.contains('\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const UpdateFile file = parseUpdateFile(bytes);

    // The lines are the file's bytes without the line breaks and without a leading UTF-8 mark.
    QByteArray body = bytes;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    const QByteArray version = file.versionLine.toLatin1();
    FUZZ_CHECK(QString::fromLatin1(version) == file.versionLine);
    FUZZ_CHECK(!hasLineBreak(version));
    FUZZ_CHECK(body.startsWith(version));
    qsizetype content = version.size();
    for (const QByteArray& note : file.noteLines) {
        FUZZ_CHECK(!hasLineBreak(note));
        content += note.size();
    }
    FUZZ_CHECK(content == body.size() - body.count('\r') - body.count('\n'));
    if (file.versionLine.isEmpty() && body.isEmpty())
        FUZZ_CHECK(file.noteLines.isEmpty());

    const QString own = QStringLiteral("1.0.4582");
    const std::optional<bool> newer = isNewerVersion(file.versionLine, own);
    FUZZ_CHECK(newer.has_value() == parseVersion(file.versionLine).has_value());
    if (newer) {
        FUZZ_CHECK(isNewerVersion(file.versionLine, file.versionLine) == false);
        if (*newer)
            FUZZ_CHECK(isNewerVersion(own, file.versionLine) == false);
    }

    const QString question = updateQuestionText(file);
    FUZZ_CHECK(question.startsWith(QStringLiteral("Найдена новая версия ") + file.versionLine));
    FUZZ_CHECK(question.endsWith(QStringLiteral("Перейти на сайт приложения для загрузки новой версии?")));
    return 0;
}
