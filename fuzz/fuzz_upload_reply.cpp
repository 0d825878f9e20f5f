// The reply to a photo upload: decoded by the encoding it declares, loaded as XML, then the link
// extraction into the link tables, once from an empty run and once at the end of the tables.
//
// Input: the first line is the reply's Content-Type, the rest its body.

#include "fuzz_support.h"

#include "core/program_state.h"
#include "service/http_client.h"
#include "service/photo_upload.h"
#include "service/xml_doc.h"

#include <exception>
#include <memory>

using namespace kvorbel;

namespace {

ProgramState* state = nullptr;

LinkTable& tableOf(LinkField field) {
    switch (field) {
    case LinkField::Page:
        return state->pageLinks;
    case LinkField::Small:
        return state->smallLinks;
    case LinkField::Medium:
        return state->mediumLinks;
    case LinkField::Large:
        return state->largeLinks;
    case LinkField::Original:
        break;
    }
    return state->originalLinks;
}

void extractFrom(const XmlDoc& reply, int startIndex) {
    state->linkIndex = startIndex;
    const XmlNode root = reply.documentElement();
    int pageLinks = 0;
    for (int i = 1; i < root.childCount(); ++i)
        if (root.child(i).attribute(QStringLiteral("rel")) == QStringLiteral("alternate"))
            ++pageLinks;

    bool raised = false;
    try {
        extractLinks(reply, *state, [](LinkField field, const QString& text) {
            FUZZ_CHECK(LinkTable::inRange(state->linkIndex));
            FUZZ_CHECK(tableOf(field).at(state->linkIndex) == text);
            if (field != LinkField::Page)
                FUZZ_CHECK(text.endsWith(QStringLiteral(".jpg")));
        });
    } catch (const std::exception&) {
        raised = true; // a matching element without href
    }
    if (!raised)
        FUZZ_CHECK(state->linkIndex == startIndex + pageLinks);
    FUZZ_CHECK(state->linkIndex >= startIndex && state->linkIndex <= startIndex + pageLinks);

    // Empty what this run stored, so the next input starts from clean tables.
    for (int k = startIndex; k <= state->linkIndex && k <= LinkTable::kCapacity; ++k)
        for (LinkField f :
             {LinkField::Small, LinkField::Medium, LinkField::Large, LinkField::Original, LinkField::Page})
            tableOf(f).set(k, QString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startGuiApplication(); // ProgramState holds a QPixmap
    state = new ProgramState;    // lives for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::LineAndBody input = fuzz::splitFirstLine(fuzz::bytesOf(data, size));
    HttpResponse response;
    response.status = 201;
    response.contentType = input.line;
    response.body = input.body;

    XmlDoc reply;
    try {
        reply.load(decodeText(response));
    } catch (const std::exception&) {
        return 0; // not XML: that ends the run with an error
    }
    extractFrom(reply, 0);
    extractFrom(reply, LinkTable::kCapacity - 1);
    return 0;
}
