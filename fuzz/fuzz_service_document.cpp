// The service-document read and the album-creation reply: the reply body decoded by the encoding
// it declares, loaded as XML, then the album collection's href at child 1 of child 0 and the
// login cut out of it, and the new album's id.
//
// Input: the first line is the reply's Content-Type, the rest its body.

#include "fuzz_support.h"

#include "service/account.h"
#include "service/http_client.h"
#include "service/xml_doc.h"

#include <exception>

using namespace kvorbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::LineAndBody input = fuzz::splitFirstLine(fuzz::bytesOf(data, size));
    HttpResponse reply;
    reply.status = 200;
    reply.contentType = input.line;
    reply.body = input.body;
    reply.url = QStringLiteral("http://127.0.0.1:8765/api/me/");

    XmlDoc doc;
    try {
        doc.load(decodeText(reply));
    } catch (const std::exception&) {
        return 0; // not XML: the caller reports it as any other error
    }
    const XmlNode root = doc.documentElement(); // a loaded document always has one

    // What the album creation reads from its reply: never raises.
    const QString id = root.childNamed(QStringLiteral("id")).text();
    (void)id;

    try {
        const QString albumsUrl = root.child(0).child(1).attributeText(QStringLiteral("href"));
        const QString login = loginFromAlbumsUrl(albumsUrl, QStringLiteral("127.0.0.1:8765"));
        FUZZ_CHECK(login.size() <= albumsUrl.size());
    } catch (const std::exception&) {
        // a missing child or attribute at the fixed position
    }
    return 0;
}
