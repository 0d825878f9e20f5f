/*
 * Takes a multipart form from the album page and stores its files one by one while the body is
 * still arriving. BrowserUploads::upload checks the session, the album and the content type before
 * it reads anything, then feeds the body to a MultipartStream whose callbacks share local state:
 * the current field, the token, the open sink and the outcomes so far. No sink is opened until the
 * form token has been accepted, so the token has to precede the files. Each finished file goes
 * through keepPhoto and leaves an Outcome, from which the final page is built.
 */
#include "browser_uploads.h"

#include "multipart_stream.h"
#include "photo_intake.h"
#include "web_text.h"
#include "xml_reader.h"

#include <memory>
#include <optional>
#include <vector>

namespace photoservice {

namespace {

// A form token is a few dozen characters; anything longer in its field is no token of ours.
constexpr std::size_t kMaxTokenField = 256;

// These pages and redirects answer one person's session, so no cache may keep them; the header is
// added after those the page brought along.
Reply asReply(PageReply page) {
    Reply reply;
    reply.status = page.status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = std::move(page.html);
    reply.headers = std::move(page.headers);
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

Reply problemPage(int status, const std::string& number, const std::string& text) {
    return asReply(formPage(status, "Загрузка не удалась",
                            "<h1>Загрузка не удалась</h1>\n<p>" + xmlEscape(text) +
                                "</p>\n<p><a href=\"/my/album/" + number +
                                "/\">Вернуться к альбому</a></p>"));
}

// A size as a person reads it: whole megabytes, or kilobytes below one.
std::string megabytes(std::uint64_t bytes) {
    // Kilobytes round up and megabytes round down: 1 byte reads as 1 КБ, 1536 bytes as 2 КБ, and
    // two and a half megabytes as 2 МБ.
    if (bytes < (1 << 20))
        return std::to_string((bytes + 1023) >> 10) + " КБ";
    return std::to_string(bytes >> 20) + " МБ";
}

// Why the service refused a file, in the words of the page.
std::string reasonOf(const Reply& refused, const ServiceState& service) {
    // The statuses are those of the Reply that keepPhoto returns instead of a record. upload found
    // the album before it read the body, so a 404 here means the album has gone since.
    switch (refused.status) {
    case 415:
        return "это не изображение JPEG, PNG, GIF, BMP, WebP, HEIC или AVIF";
    case 422:
        return "в изображении больше " + std::to_string(service.options.maxPixels) + " пикселей";
    case 404:
        return "альбома больше нет";
    default:
        return "не удалось сохранить файл";
    }
}

// One line of the result page. Either pageUrl or reason is filled, and the page sorts the files by
// whether pageUrl is empty.
struct Outcome {
    std::string filename;
    std::string pageUrl; // "" when the file was refused
    std::string reason;
};

} // namespace

// The limit shown is for all files together, because upload measures the body as a whole. A nearly
// full quota can lower it, and upload then names the quota as the reason.
std::string BrowserUploads::form(const std::string& number, const std::string& formToken,
                                 std::size_t maxPhotoSize) {
    return "<h2>Загрузить фотографии</h2>\n<form method=\"post\" action=\"/my/album/" + number +
           "/upload\" enctype=\"multipart/form-data\">" + hiddenField("form_token", formToken) +
           "<label>Файлы (JPEG, PNG, GIF, BMP, WebP, HEIC, AVIF; всего до " + megabytes(maxPhotoSize) +
           " за раз)<input type=\"file\" name=\"photos\" multiple required "
           "accept=\"image/*,.heic,.heif,.avif\">"
           "</label><button type=\"submit\">Загрузить</button></form>\n";
}

Reply BrowserUploads::upload(const Request& r, Body& body, const std::string& number,
                             const std::string& base) {
    const PageRequest page = pageRequestOf(r, base);
    const std::string albumPage = "/my/album/" + number + "/";
    // Nobody's body is read before the session is known.
    const auto signedIn = service_.accounts->signedIn(page);
    if (!signedIn)
        return asReply(seeOther("/signin?next=" + percentEncode(albumPage, [](unsigned char c) {
                                    // Everything but letters and digits is encoded, slashes too,
                                    // so the path stays one value of "next": "/my/album/7/"
                                    // becomes "%2Fmy%2Falbum%2F7%2F".
                                    return std::isalnum(c) != 0;
                                })));
    const std::string login = signedIn->login;
    // The lookup uses the session's login, so another account's album number gets the same 404 as
    // one that does not exist.
    const auto album = isCanonicalAlbumNumber(number) ? service_.store->album(login, number) : std::nullopt;
    if (!album)
        return problemPage(404, number, "Такого альбома у вас нет.");
    const std::string contentType = r.header("Content-Type");
    const std::string boundary = MultipartStream::boundaryOf(contentType);
    if (!startsWithNoCase(contentType, "multipart/form-data") || boundary.empty())
        return problemPage(400, number, "Форма пришла не в том виде: отправьте её со страницы альбома.");

    std::vector<Outcome> outcomes;
    std::optional<PageReply> refused; // the form is not the owner's own
    bool tokenChecked = false;
    std::string token;
    // Tells the data callback where the bytes belong. With None they are dropped, as for unknown
    // fields, "photos" without a file name, or a second token after the first was accepted.
    enum class Field { None, Token, File } field = Field::None;
    std::unique_ptr<ImageSink> sink;
    Photo photo;
    bool storageFailed = false;
    // Closes the file being received, if there is one, so it can be called at the start of every
    // part and again at the end. A part with neither name nor bytes, which browsers send for an
    // empty file field, leaves no outcome.
    const auto finishFile = [&] {
        if (!sink)
            return;
        if (storageFailed) {
            outcomes.push_back({photo.filename, {}, "не удалось сохранить файл"});
        } else if (!photo.filename.empty() || sink->size() > 0) {
            auto kept = keepPhoto(service_, *sink, photo, login, number);
            if (const auto* stored = std::get_if<PhotoRecord>(&kept))
                outcomes.push_back(
                    {photo.filename, base + "/users/" + login + "/view/" + stored->photo.id + "/", {}});
            else
                outcomes.push_back({photo.filename, {}, reasonOf(std::get<Reply>(kept), service_)});
        }
        sink.reset();
        // Cleared for each file, so one that could not be written does not condemn the next.
        storageFailed = false;
    };
    // Wraps the gathered token in a form of its own so that formSender can judge it. On failure it
    // fills refused, which stops the reading and becomes the answer.
    const auto checkToken = [&] {
        PageRequest form = page;
        form.form =
            "form_token=" + percentEncode(token, [](unsigned char c) { return std::isalnum(c) != 0; });
        PageReply refusal;
        tokenChecked = service_.accounts->formSender(form, albumPage, refusal).has_value();
        if (!tokenChecked)
            refused = std::move(refusal);
        return tokenChecked;
    };
    MultipartStream parts(
        boundary,
        [&](const MultipartStream::Part& part) {
            finishFile();
            // The next part's start is what shows that the token field is complete, so it is
            // checked here and not as its bytes arrive.
            if (field == Field::Token && !checkToken())
                return false;
            field = Field::None;
            if (part.name == "form_token" && !tokenChecked) {
                field = Field::Token;
            } else if (part.name == "photos" && part.hasFilename) {
                if (!tokenChecked && !checkToken()) // files before the token: the form is not this site's
                    return false;
                field = Field::File;
                sink = newImageSink(service_);
                photo = Photo{};
                photo.filename = part.filename;
                photo.contentType = part.contentType;
                photo.partHeaders = part.rawHeaders;
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (field == Field::Token) {
                token.append(data, size);
                return token.size() <= kMaxTokenField;
            }
            // After a failed write the file's remaining bytes are skipped, but parsing goes on so
            // that the files behind it still get their turn.
            if (field == Field::File && !storageFailed && !sink->write(data, size))
                storageFailed = true;
            return true;
        });
    // The whole form is held to what one photo may be and to what the account's quota leaves.
    std::uint64_t arrived = 0;
    // The quota is read once, before the body. Every byte of the form counts against this room,
    // including part headers and boundaries.
    const std::uint64_t room =
        std::min<std::uint64_t>(service_.options.maxPhotoSize, quotaLeft(service_, login));
    bool tooLarge = false;
    const bool received = body.read([&](const char* data, std::size_t size) {
        // What fits is parsed, so the files that ended before the limit are kept.
        const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(size, room - arrived));
        // arrived never exceeds room, so the unsigned subtraction above cannot wrap. With room
        // 100, arrived 90 and a chunk of 25, 10 bytes are parsed and the form is too large; a
        // chunk of exactly 10 would still pass.
        arrived += fits;
        // A form that is not the owner's is not read on; a malformed one is, and then said so.
        const bool readOn = parts.feed(data, fits) || !refused;
        if (fits < size)
            tooLarge = true;
        return readOn && !tooLarge;
    });
    // The last part has no successor to close it, so that happens here. Finishing the file before
    // the last token check is in order, since a sink exists only once the token was accepted; the
    // check is for forms in which nothing triggered it.
    if (!refused && received && parts.complete()) {
        if (field == Field::Token)
            checkToken();
        finishFile();
        if (!tokenChecked)
            checkToken();
    }
    if (refused)
        return asReply(std::move(*refused));
    // What arrived before the form broke off or grew too large is kept; the file it stopped in is not.
    if (tooLarge || !received || !parts.complete()) {
        // The quota is blamed only when it was the smaller bound: with 3 МБ left under a limit of
        // 50 МБ the page names the 3 МБ.
        const std::string reason =
            !tooLarge ? std::string("файл пришёл не целиком")
            : room < service_.options.maxPhotoSize
                ? "не хватает места: в вашей учётной записи оставалось " + megabytes(room)
                : "файлы вместе больше " + megabytes(service_.options.maxPhotoSize) +
                      ", отправьте их по частям";
        // Without an open sink the form stopped between files, so the line carries no name. The
        // unfinished file never reaches keepPhoto.
        outcomes.push_back({sink ? photo.filename : std::string(), {}, reason});
        sink.reset();
    }
    // Only a complete form gets here without outcomes, since a broken or oversized one has just
    // added its own.
    if (outcomes.empty())
        return problemPage(400, number, "Выберите хотя бы один файл.");

    std::string taken, notTaken;
    for (const Outcome& o : outcomes) {
        const std::string name = xmlEscape(o.filename.empty() ? std::string("без имени") : o.filename);
        if (o.pageUrl.empty())
            notTaken += "<li>" + name + ": " + xmlEscape(o.reason) + "</li>\n";
        else
            taken += "<li><a href=\"" + xmlEscape(o.pageUrl) + "\">" + name + "</a></li>\n";
    }
    std::string html = "<h1>Загрузка в альбом «" + xmlEscape(album->title) + "»</h1>\n";
    if (!taken.empty())
        html += "<h2>Загружено</h2>\n<ul>\n" + taken + "</ul>\n";
    if (!notTaken.empty())
        html += "<h2>Не загружено</h2>\n<ul class=\"error\">\n" + notTaken + "</ul>\n";
    html += "<p><a href=\"" + albumPage + "\">Вернуться к альбому</a></p>";
    // One stored file is enough for 200, even if others were refused or the form grew too large;
    // the page lists those. 413 and 422 mean that nothing was kept.
    return asReply(formPage(!taken.empty() ? 200 : tooLarge ? 413 : 422, "Загрузка в альбом", html));
}

} // namespace photoservice
