/*
 * Loads preview images on a separate thread, from cache files first and the network second.
 * request() queues a call to the worker, and the result is queued back so that loaded() is emitted
 * on the loader's own thread. Failures arrive as null images, so each request served while the
 * loader lives gets an answer.
 */
#include "history/preview_loader.h"

#include "history/history_list.h"
#include "service/http_client.h"
#include "service/service_clients.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <atomic>

namespace kvorbel {

class PreviewLoader::Worker : public QObject {
public:
    Worker(const QString& cacheDir, const QString& apiHost) : cacheDir_(cacheDir), client_(apiHost) {
        client_.setUserAgent(ServiceClients::kLibraryUserAgent);
        client_.setAccept("image/jpeg, */*");
        client_.setOnCallingThread(true);
    }

    // Called from the destroying thread while load() may be running, hence the atomic flag. The
    // flag is set first, so loads that start later return at once.
    void stop() {
        stopping_.store(true);
        client_.stop();
    }

    // Runs on the loader's thread.
    QImage load(const QString& link) {
        if (stopping_.load())
            return {};
        const QString path = previewCachePath(cacheDir_, link);
        QFile cached(path);
        if (cached.open(QIODevice::ReadOnly)) {
            const QImage image = QImage::fromData(cached.readAll());
            // A damaged cache file falls through to a new fetch, which then replaces it.
            if (!image.isNull())
                return image;
        }
        QByteArray bytes;
        try {
            bytes = client_.get(link).body;
        } catch (...) {
            // Any failure, the client stopped included, leaves the placeholder.
            return {};
        }
        const QImage image = QImage::fromData(bytes);
        // Only bytes that decode are cached, so an error page is not kept as a preview.
        if (!image.isNull())
            keep(path, bytes);
        return image;
    }

private:
    // A cache that cannot be written only costs a fetch next time.
    static void keep(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        // QSaveFile replaces the target only on commit(), so a short write leaves no partial file.
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size())
            file.commit();
    }

    QString cacheDir_;
    HttpClient client_;
    std::atomic<bool> stopping_{false};
};

PreviewLoader::PreviewLoader(const QString& cacheDir, const QString& apiHost, QObject* parent)
    : QObject(parent), worker_(std::make_unique<Worker>(cacheDir, apiHost)) {
    worker_->moveToThread(&thread_);
    thread_.start();
}

PreviewLoader::~PreviewLoader() {
    worker_->stop();
    thread_.quit();
    // The worker is destroyed after this, so its thread must have finished.
    thread_.wait();
}

void PreviewLoader::request(const QString& link) {
    Worker* worker = worker_.get();
    // The answer comes back through the loader's own thread's queue; a loader gone meanwhile
    // takes the connection with it.
    QMetaObject::invokeMethod(
        worker,
        [this, worker, link] {
            const QImage image = worker->load(link);
            QMetaObject::invokeMethod(
                this, [this, link, image] { Q_EMIT loaded(link, image); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

} // namespace kvorbel
