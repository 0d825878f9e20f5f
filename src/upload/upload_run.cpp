#include "upload/upload_run.h"

#include "core/dialogs.h"
#include "core/environment.h"
#include "core/error_guard.h"
#include "core/failure_text.h"
#include "core/program_state.h"
#include "core/quitting.h"
#include "core/settings_store.h"
#include "history/upload_history.h"
#include "service/account.h"
#include "service/albums.h"
#include "service/http_errors.h"
#include "service/photo_upload.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"
#include "upload/bmp_to_jpeg.h"
#include "upload/file_size.h"
#include "upload/heif_image.h"
#include "upload/location_strip.h"
#include "upload/staged_names.h"
#include "upload/staging_area.h"
#include "upload/transliterate.h"
#include "upload/upload_window.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kvorbel {

QString stagingProblemText(int error) {
    switch (error) {
    case kNotRegularFile:
        return QStringLiteral("это не обычный файл");
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("файл не найден");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("нет доступа: файл не читается или в папку программы нельзя писать");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("на диске нет места");
    case ENAMETOOLONG:
        return QStringLiteral("слишком длинное имя файла");
    default:
        return QStringLiteral("ошибка чтения или записи (код %1)").arg(error);
    }
}

int progressStep(qint64 size, qint64 total) {
    if (total <= 0)
        return 0;
    const double share = double(size) / double(total) * 100.0;
    // Round half to even without depending on the floating-point environment.
    double whole = std::floor(share);
    const double fraction = share - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    return int(std::clamp(whole, -100.0, 100.0));
}

UploadRun::UploadRun(Environment& env, ProgramState& state, UploadWindow& window, LinksOutput& links)
    : env_(env), state_(state), window_(window), links_(links) {}

UploadRun::~UploadRun() = default;

void UploadRun::operator()() {
    QWidget* owner = window_.messageOwner();
    // The report comes first, while the window still shows the locked state the run broke
    // off in; only then is the window handed back.
    guarded(env_, owner, [this] {
        lock();
        QString refusal;
        try {
            readAlbum();
            passes();
        } catch (const Stopped&) {
            // Stopped by the user: the exchange under way was abandoned, and the photos sent
            // before it keep their links.
        } catch (const HttpError& e) {
            // A revoked or expired sign-in: no later file would go either. The photos already
            // accepted keep their links, then the user signs in again.
            if (!signInRefused(e))
                throw;
            refusal = failureText(e, env_.settings.apiHost);
        }
        // Closed before the run ends, so no journal of it stays beside the settings.
        history_.reset();
        finish();
        if (!refusal.isEmpty())
            window_.signInRefused(refusal);
    });
    if (locked_)
        guarded(env_, owner, [this] { unlockAfterFailure(); });
}

void UploadRun::lock() {
    locked_ = true;
    runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    links_.startRun();
    window_.lockForRun(runId_);

    state_.smallLinks.clear();
    state_.mediumLinks.clear();
    state_.largeLinks.clear();
    state_.originalLinks.clear();

    multiFile_ = window_.selection().size() > 1;
    if (multiFile_) {
        totalUploadSize_ = 0;
        for (const QString& path : window_.queuedFiles())
            totalUploadSize_ += fileSizeOf(path);
        window_.startProgress();
    }
}

void UploadRun::readAlbum() {
    const QString album = window_.albumName();
    // Nothing is sent for a name the service would refuse: the user is told which characters.
    if (const QString refused = charactersRefusedInTitles(album); !refused.isEmpty())
        fail(QStringLiteral("Сервер не примет название альбома «") + album +
             QStringLiteral("»: в нём есть непечатаемые символы (") + refused +
             QStringLiteral("). Уберите их и загрузите снова"));
    ServiceClients& clients = window_.clients();
    XmlDoc& reply = window_.reply();
    readServiceDocument(clients.accountClient, env_.settings.apiHost, state_, reply);
    readAlbumFeed(clients.feedClient, state_, reply);
    // A created album has an id; one whose creation failed has none and is not offered.
    if (!resolveAlbum(clients.accountClient, reply, album, state_) && !state_.albumId.isEmpty())
        window_.addAlbumTitle(album);
    state_.linkIndex = 0;
}

void UploadRun::passes() {
    qsizetype count = window_.selection().size();
    // After a run that broke off, the queue holds only the files not yet sent.
    if (multiFile_)
        count = std::min<qsizetype>(count, window_.queuedCount());
    if (count == 0)
        return;

    // Files are sent straight from where the user keeps them, under their transliterated
    // names. Only a BMP or a HEIF picture converted to JPEG needs a file of its own: it is written
    // into a private folder of this run, which goes with everything in it when the run ends,
    // however it ends.
    std::optional<StagingArea> area;
    const ShowLink show = [this](LinkField field, const QString& text) { links_.showLink(field, text); };
    for (qsizetype pass = 0; pass < count; ++pass) {
        if (window_.stopRequested())
            break;
        // The user may take files off the list during the run: an empty list ends it.
        if (multiFile_ && window_.queuedCount() == 0)
            break;
        const QString source = multiFile_ ? window_.nextQueuedFile() : window_.singlePath();
        if (pass == 0)
            enterPhotoCollection(state_);

        // A file that cannot be read or converted is told about and skipped; the run goes on
        // with the next one, and the links of the photos already sent stay.
        bool posted = false;
        // Read for every file, so a change made in the settings during a run counts from the next.
        const bool convertBmp =
            isOn(readSetting(env_.programDir(), QStringLiteral("ConvertToJPG"), QStringLiteral("false")));
        const bool convertHeif =
            isOn(readSetting(env_.programDir(), kConvertHeifKey, QStringLiteral("true")));
        QString sentName = transliterate(QFileInfo(source).fileName());
        QString sentPath = source;
        QString madePath; // a converted copy, removed once sent
        bool (*convert)(const QString&, const QString&) = nullptr;
        QString kind;
        if (const int error = regularFileError(source); error != 0) {
            tellSkipped(source, stagingProblemText(error));
            sentPath.clear();
        } else if (convertBmp && isBmpName(source)) {
            convert = convertBmpToJpeg;
            kind = QStringLiteral("BMP");
            sentName = jpgNameFor(sentName);
        } else if (convertHeif && isHeifFile(source)) {
            convert = convertHeifToJpeg;
            kind = QStringLiteral("HEIF");
            sentName = withJpgSuffix(sentName);
        }
        // Where the photo was taken stays on the user's machine unless the settings say otherwise:
        // a copy without it goes instead, everything else in it byte for byte. A copy that cannot
        // be made keeps the photo here rather than send the place.
        if (convert == nullptr && !sentPath.isEmpty() &&
            isOn(readSetting(env_.programDir(), kStripLocationKey, QStringLiteral("true"))) &&
            carriesLocation(source)) {
            convert = copyWithoutLocation;
        }
        if (convert != nullptr) {
            if (!area)
                area.emplace(env_.cacheDir());
            madePath = area->reserve(sentName);
            sentPath.clear();
            if (madePath.isEmpty())
                tellSkipped(source, stagingProblemText(area->error()));
            else if (convert(source, madePath))
                sentPath = madePath;
            else if (kind.isEmpty())
                tellSkipped(source, QStringLiteral("не удалось убрать из копии место съёмки"));
            else
                tellSkipped(source, QStringLiteral("не удалось преобразовать %1 в JPEG").arg(kind));
        }
        if (!sentPath.isEmpty()) {
            QString why;
            posted = uploadPhoto(window_.clients().uploadClient, state_, sentPath, sentName, window_.reply(),
                                 &why);
            if (posted) {
                ++accepted_;
                record(source);
                links_.addPhoto(QFileInfo(source).fileName(), photoLinksOf(window_.reply()));
            } else {
                env_.dialogs->notice(window_.messageOwner(), env_.applicationTitle(),
                                     uploadFailedText(sentName) + QStringLiteral(".\n") + why);
            }
        }
        if (area && !madePath.isEmpty())
            area->remove(madePath);

        if (multiFile_) {
            // The first entry is still the file just sent, whatever the user selected meanwhile.
            if (totalUploadSize_ > 0)
                window_.advanceProgress(progressStep(fileSizeOf(window_.nextQueuedFile()), totalUploadSize_));
            window_.dropSentFile();
        }

        if (posted)
            extractLinks(window_.reply(), state_, show);
    }
}

void UploadRun::tellSkipped(const QString& source, const QString& cause) {
    env_.dialogs->notice(window_.messageOwner(), env_.applicationTitle(),
                         uploadFailedText(source) + QStringLiteral(": ") + cause);
}

void UploadRun::record(const QString& source) {
    try {
        if (!history_)
            history_ = std::make_unique<UploadHistory>(env_.dataDir() + UploadHistory::fileName());
        history_->add({runId_, QDateTime::currentDateTimeUtc(), QFileInfo(source).fileName(),
                       window_.albumName(), photoLinksOf(window_.reply())});
    } catch (const HistoryError& e) {
        // The next photo tries again with a fresh connection.
        history_.reset();
        if (std::exchange(historyTold_, true))
            return;
        env_.dialogs->notice(window_.messageOwner(), env_.applicationTitle(),
                             QString::fromStdString(e.what()) +
                                 QStringLiteral(". Загрузка продолжается, ссылки будут в окне ссылок."));
    }
}

void UploadRun::finish() {
    links_.buildLists();
    // Files that a stopped run did not send stay queued and can be sent again.
    window_.unlockAfterRun(!multiFile_ || window_.queuedCount() > 0, false);
    locked_ = false;
    // The user chose to quit while the last exchange ended: the photos are in the history, and
    // nothing pops up or changes after that choice.
    if (window_.closing())
        return;
    if (!multiFile_ && accepted_ > 0)
        window_.clearSentFile();
    // The links come first: a settings file that cannot be written is reported after them and
    // costs the user nothing the service already took.
    if (accepted_ > 0)
        links_.present();
    if (const QString text = links_.clipboardText(); !text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
    writeSetting(env_.programDir(), QStringLiteral("LastAlbum"), window_.albumName());
}

void UploadRun::unlockAfterFailure() {
    locked_ = false;
    // In the file-list mode the files not yet sent stay queued and can be sent again.
    window_.unlockAfterRun(!multiFile_ || window_.queuedCount() > 0, multiFile_);
}

} // namespace kvorbel
