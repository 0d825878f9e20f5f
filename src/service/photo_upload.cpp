/*
 * Posts one photo to the albums address and reads the links out of an XML reply in two ways.
 * uploadPhoto leaves the parsed reply in the caller's XmlDoc, the type both readers take.
 * extractLinks writes to the numbered tables in ProgramState and advances linkIndex, so running it
 * twice on one reply uses up further numbers. photoLinksOf changes no state and returns the links
 * by value.
 */
#include "service/photo_upload.h"

#include "core/failure_text.h"
#include "core/program_state.h"
#include "service/http_client.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"

#include <exception>

namespace kvorbel {

// Returns false only when the post fails for a reason other than a refused sign-in; doc is then
// untouched and failure, if given, holds the text.
bool uploadPhoto(HttpClient& uploadClient, const ProgramState& state, const QString& path,
                 const QString& stagedName, XmlDoc& doc, QString* failure) {
    uploadClient.setHandleRedirects(true);
    // Extra headers last between requests, so without this each upload would add another
    // Authorization line.
    uploadClient.clearExtraHeaders();
    uploadClient.addExtraHeader(authorizationLine(state.accessToken));

    MultipartFile part;
    part.fieldName = "image";
    part.path = path;
    part.fileName = stagedName;
    part.contentType = "image/jpeg";
    part.partHeaders = {"Content-Transfer-Encoding: binary"};
    // Not a failed post: a file that is not there ends the run.
    checkReadableFile(path);

    HttpResponse reply;
    try {
        reply = uploadClient.postMultipart(state.albumsUrl, part);
    } catch (const std::exception& e) {
        if (signInRefused(e))
            throw;
        if (failure != nullptr)
            *failure = exchangeFailureText(e, uploadClient.apiHost());
        return false;
    }
    // Outside the try, so an exception from decoding or loading reaches the caller instead of
    // becoming a false return.
    doc.load(decodeText(reply));
    return true;
}

QString uploadFailedText(const QString& stagedName) {
    return QStringLiteral("Файл ") + stagedName + QStringLiteral(" не удалось загрузить");
}

namespace {

struct Rendition {
    const char* size;
    LinkTable ProgramState::*table;
    LinkField field;
};

constexpr Rendition kRenditions[] = {
    {"XXS", &ProgramState::smallLinks, LinkField::Small},
    {"M", &ProgramState::mediumLinks, LinkField::Medium},
    {"XL", &ProgramState::largeLinks, LinkField::Large},
    {"orig", &ProgramState::originalLinks, LinkField::Original},
};

void store(ProgramState& state, LinkTable& table, LinkField field, const QString& text,
           const ShowLink& show) {
    // An index outside 1..9999 is neither stored nor shown.
    if (table.set(state.linkIndex, text) && show)
        show(field, table.at(state.linkIndex));
}

} // namespace

void extractLinks(const XmlDoc& reply, ProgramState& state, const ShowLink& show) {
    const XmlNode root = reply.documentElement();
    const QList<XmlNode> children = root.children();
    const QString href = QStringLiteral("href");
    // Starts at 1: the root's first child is skipped.
    for (qsizetype i = 1; i < children.size(); ++i) {
        const XmlNode& element = children[i];
        if (element.attribute(QStringLiteral("rel")) == QStringLiteral("alternate")) {
            // Renditions that follow share this number: from linkIndex 4, an alternate link and
            // then size "M" fill entry 5 of pageLinks and mediumLinks.
            ++state.linkIndex;
            store(state, state.pageLinks, LinkField::Page, element.attributeText(href), show);
        }
        const std::optional<QString> size = element.attribute(QStringLiteral("size"));
        for (const Rendition& r : kRenditions) {
            if (size == QLatin1String(r.size))
                store(state, state.*r.table, r.field, element.attributeText(href) + QStringLiteral(".jpg"),
                      show);
        }
    }
}

PhotoLinks photoLinksOf(const XmlDoc& reply) {
    PhotoLinks links;
    for (const XmlNode& element : reply.documentElement().children()) {
        // A link without href is kept as an empty one: the history never refuses a photo.
        const QString href = element.attribute(QStringLiteral("href")).value_or(QString());
        const std::optional<QString> rel = element.attribute(QStringLiteral("rel"));
        // The first non-empty href wins.
        if (rel == QStringLiteral("alternate") && links.page.isEmpty())
            links.page = href;
        else if (rel == QStringLiteral("edit") && links.edit.isEmpty())
            links.edit = href;
        // Every size is kept, known or not, and its href gets no ".jpg" suffix, unlike in
        // extractLinks.
        if (const std::optional<QString> size = element.attribute(QStringLiteral("size")))
            links.renditions.append({*size, href});
    }
    return links;
}

} // namespace kvorbel
