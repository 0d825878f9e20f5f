/*
 * Maps a failed exchange to Russian text by the exception's dynamic type and, for HttpError, by
 * status and reply body. failureText() puts the advice first and the exception's own what() last;
 * an unrecognised type gets what() alone. exchangeFailureText() builds on that: an unchanged text
 * tells it that no type matched, so it adds the unusable-reply advice itself.
 */
#include "core/failure_text.h"

#include "core/exchange_errors.h"

#include <QRegularExpression>

namespace kvorbel {

namespace {

// "1.5 МБ" for a byte count the service named.
QString megabytes(qint64 bytes) {
    // Binary megabytes with one decimal: 10485760 gives "10.0 МБ".
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" МБ");
}

// Ends with a line break because what() is appended directly; the texts of httpFailureText() have
// none, so failureText() inserts it.
const QString kUnusableReply =
    QStringLiteral("Сервер прислал ответ, который программа не смогла понять. Попробуйте позже; если ошибка "
                   "повторится, проверьте адрес в параметре Server= файла config.ini.\n");

// The first number in the service's explanation, or -1.
qint64 firstNumberIn(const QByteArray& body) {
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("\\d+")).match(QString::fromUtf8(body));
    // toLongLong() yields 0 for a number too big for 64 bits, so the caller's test for a positive
    // limit sends both 0 and -1 to the text without a size.
    return match.hasMatch() ? match.captured().toLongLong() : -1;
}

} // namespace

QString httpFailureText(int status, const QByteArray& body) {
    switch (status) {
    case 401:
    case 403:
        return QStringLiteral("Сервер не принял вход: войдите снова.");
    case 404:
        return QStringLiteral("Сервер не нашёл запрошенный адрес. Проверьте адрес в параметре Server= файла "
                              "config.ini.");
    case 413:
        // Tested before the number, which in a quota message would otherwise be shown as the size
        // limit of one file. The match is case-sensitive.
        if (body.contains("quota"))
            return QStringLiteral(
                "Место, отведённое вашему аккаунту на сервере, закончилось. Удалите ненужные "
                "фото (окно «Мои загрузки») или попросите владельца сервера увеличить квоту.");
        if (const qint64 limit = firstNumberIn(body); limit > 0)
            return QStringLiteral("Файл больше, чем принимает сервер: не больше ") + megabytes(limit) +
                   QStringLiteral(". Уменьшите фото и загрузите снова.");
        return QStringLiteral("Файл больше, чем принимает сервер. Уменьшите фото и загрузите снова.");
    case 415:
        return QStringLiteral(
            "Это не изображение, которое принимает сервер: JPEG, PNG, GIF, BMP, WebP, HEIC или "
            "AVIF.");
    case 422:
        return QStringLiteral("Сервер не смог прочитать изображение: файл повреждён или в нём слишком много "
                              "точек.");
    case 429:
    case 503:
        return QStringLiteral("Сервер сейчас перегружен. Попробуйте через несколько минут.");
    default:
        break;
    }
    // 503 is answered above, so this takes 500, 502 and the like; a 400 or an unfollowed 302 gets
    // the text with the code.
    if (status >= 500)
        return QStringLiteral("Ошибка на сервере. Попробуйте позже.");
    return QStringLiteral("Сервер отклонил запрос (код %1).").arg(status);
}

QString failureText(const std::exception& error, const QString& server) {
    const QString detail = QString::fromUtf8(error.what());
    if (dynamic_cast<const SocketError*>(&error) != nullptr)
        return QStringLiteral("Нет связи с сервером ") + server +
               QStringLiteral(". Проверьте, что адрес в параметре Server= файла config.ini верен и что сеть "
                              "работает.\n") +
               detail;
    if (const auto* http = dynamic_cast<const HttpError*>(&error))
        return httpFailureText(http->status(), http->body()) + QLatin1Char('\n') + detail;
    if (dynamic_cast<const ReplyError*>(&error) != nullptr)
        return kUnusableReply + detail;
    return detail;
}

QString connectionFailedText() {
    return QStringLiteral(
        "Ошибка подключения.\n\r\n\rПроверьте подключение к Интернету и/или добавьте приложение в "
        "список исключений брандмауэра. Проверьте также адрес сервера в параметре Server= файла "
        "config.ini.");
}

QString exchangeFailureText(const std::exception& error, const QString& server) {
    // Each type failureText() recognises must put some text before what(): a branch returning it
    // bare would be taken here for an unusable reply. A ReplyError already carries the advice, so
    // it is not added twice.
    const QString text = failureText(error, server);
    // Anything else met in an exchange comes from the network library's handling of the reply.
    if (text == QString::fromUtf8(error.what()))
        return kUnusableReply + text;
    return text;
}

bool signInRefused(const std::exception& error) {
    const auto* http = dynamic_cast<const HttpError*>(&error);
    // 403 does not count, though httpFailureText() words both alike.
    return http != nullptr && http->status() == 401;
}

} // namespace kvorbel
