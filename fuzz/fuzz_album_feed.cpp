// The album-feed read and the album step of an upload run: the feed decoded as UTF-8 and loaded,
// the titles for the album box (read in one pass and from the tree, which must agree), the lookup of an album
// by title, and the photo-collection step (album number and photo-collection address).
//
// Input: the first line is the album-collection address (albumsUrl), the rest the feed.

#include "fuzz_support.h"

#include "core/program_state.h"
#include "service/account.h"
#include "service/albums.h"
#include "service/xml_doc.h"

#include <cstdlib>
#include <exception>
#include <optional>

using namespace kvorbel;

namespace {

// One state for the whole run: its link tables are large, and only the album fields are used.
ProgramState* state = nullptr;

void checkPhotoCollection(const QString& albumsUrl, const QString albumId) {
    const QString number = albumNumber(albumId);
    FUZZ_CHECK(number.size() <= 6);
    FUZZ_CHECK(number.isEmpty() == !albumId.contains(QLatin1Char(':')));
    FUZZ_CHECK(albumId.mid(std::max<qsizetype>(0, albumId.size() - 6)).startsWith(number));

    const QString url = photoCollectionUrl(albumsUrl, number);
    if (url != albumsUrl) {
        const QString piece = QStringLiteral("album/") + number + QStringLiteral("/photos");
        FUZZ_CHECK(url.contains(piece));
        FUZZ_CHECK(url.size() == albumsUrl.size() - 6 + piece.size());
        FUZZ_CHECK(albumsUrl.contains(QStringLiteral("albums"), Qt::CaseInsensitive));
    }
    if (!albumsUrl.contains(QStringLiteral("albums"), Qt::CaseInsensitive))
        FUZZ_CHECK(url == albumsUrl);

    state->albumsUrl = albumsUrl;
    state->albumId = albumId;
    enterPhotoCollection(*state);
    FUZZ_CHECK(state->albumId == number);
    FUZZ_CHECK(state->albumsUrl == url);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::startGuiApplication(); // ProgramState holds a QPixmap
    state = new ProgramState;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::LineAndBody input = fuzz::splitFirstLine(fuzz::bytesOf(data, size));
    const QString albumsUrl = QString::fromUtf8(input.line);

    // The titles read in one pass over the bytes are the loaded tree's, errors included.
    {
        std::optional<QStringList> fromTree;
        try {
            XmlDoc doc;
            doc.loadUtf8(input.body);
            fromTree = albumTitles(doc);
        } catch (const std::exception&) {
        }
        std::optional<QStringList> fromBytes;
        try {
            fromBytes = albumTitles(input.body);
        } catch (const std::exception&) {
        }
        FUZZ_CHECK(fromBytes.has_value() == fromTree.has_value());
        FUZZ_CHECK(!fromTree || *fromBytes == *fromTree);
    }

    XmlDoc feed;
    try {
        feed.load(QString::fromUtf8(input.body));
    } catch (const std::exception&) {
        checkPhotoCollection(albumsUrl, QString());
        return 0;
    }

    // Neither raises for a feed of any shape that loaded.
    const QStringList titles = albumTitles(feed);
    QStringList names{QStringLiteral("С компа")};
    if (!titles.isEmpty())
        names << titles.last() << titles.first().toLower();

    for (const QString& name : names) {
        const QString before = QStringLiteral("unchanged");
        state->albumId = before;
        const bool found = lookupAlbum(feed, name, *state);
        FUZZ_CHECK(found == titles.contains(name));
        if (!found)
            FUZZ_CHECK(state->albumId == before);
        checkPhotoCollection(albumsUrl, state->albumId);
    }
    return 0;
}
