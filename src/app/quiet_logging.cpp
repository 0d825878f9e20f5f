/*
 * Cuts library output in two places: category rules and a message handler for Qt, and an
 * environment variable for the browser engine.
 */
#include "app/quiet_logging.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <cstdio>

namespace kvorbel {

namespace {

void printUnlessNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Qt then uses a folder of its own; nothing fails.
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    // The formatted message carries no line end of its own.
    const QByteArray line = (qFormatLogMessage(type, context, message) + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void quietenLibraryLogging() {
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    qInstallMessageHandler(printUnlessNoise);
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Flags already set stay in front; when there are none, trimmed() drops the leading space and
    // leaves "--log-level=3".
    if (!flags.contains("--log-level"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(flags + " --log-level=3").trimmed());
}

} // namespace kvorbel
