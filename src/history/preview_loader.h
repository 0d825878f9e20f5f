#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

namespace kvorbel {

class HttpClient;

// Brings previews off the window thread: from the cache folder when one was fetched before,
// otherwise from the host, once, then kept in the cache. Requests are taken in order on a
// thread of the loader's own; the window never waits for one.
class PreviewLoader : public QObject {
    Q_OBJECT
public:
    // `cacheDir` ends with '/'; `apiHost` is the service's host[:port].
    PreviewLoader(const QString& cacheDir, const QString& apiHost, QObject* parent = nullptr);
    // Gives up the fetch under way and drops those still waiting.
    ~PreviewLoader() override;

    void request(const QString& link);

Q_SIGNALS:
    // On the loader's own thread's owner: the preview, or a null image when it could not be had.
    void loaded(const QString& link, const QImage& image);

private:
    class Worker;
    QThread thread_;
    std::unique_ptr<Worker> worker_;
};

} // namespace kvorbel
