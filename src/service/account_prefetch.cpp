/*
 * Fetches the albums address and then the album titles on a background thread, for a caller that
 * collects them in the same order. The thread publishes each result with its step count, or an
 * exception, under mutex_, and waitFor sleeps until the wanted step or a failure is there. Collect
 * only while holdsFor is true: with no thread started, only quitting would end the wait.
 */
#include "service/account_prefetch.h"

#include "service/account.h"
#include "service/blocking_call.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"

#include <chrono>

namespace kvorbel {

AccountPrefetch::AccountPrefetch(const QString& apiHost, const std::optional<QString>& accessToken) {
    if (!accessToken)
        return;
    token_ = *accessToken;
    started_ = true;
    clients_ = std::make_unique<ServiceClients>(apiHost);
    // The transfers run directly on the prefetch thread, without runBlocking's nested event loop
    // and extra worker.
    clients_->accountClient.setOnCallingThread(true);
    clients_->feedClient.setOnCallingThread(true);
    thread_ = std::thread([this, apiHost] { run(apiHost); });
}

AccountPrefetch::~AccountPrefetch() {
    if (!started_)
        return;
    // Stopping first cuts short a transfer under way, which join would otherwise wait out.
    clients_->accountClient.stop();
    clients_->feedClient.stop();
    thread_.join();
}

void AccountPrefetch::run(QString apiHost) {
    try {
        XmlDoc doc;
        const QString url = readAlbumsUrl(clients_->accountClient, apiHost, token_, doc);
        {
            std::lock_guard lock(mutex_);
            albumsUrl_ = url;
            stepsDone_ = 1;
        }
        changed_.notify_all();
        QStringList titles = readAlbumTitles(clients_->feedClient, url);
        std::lock_guard lock(mutex_);
        titles_ = std::move(titles);
        stepsDone_ = 2;
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
    changed_.notify_all();
}

bool AccountPrefetch::holdsFor(const QString& accessToken) const {
    return started_ && !taken_ && accessToken == token_;
}

void AccountPrefetch::waitFor(int steps) {
    std::exception_ptr failure;
    runBlocking([&](const std::atomic<bool>& abandon) {
        std::unique_lock lock(mutex_);
        // Setting abandon does not notify changed_, hence the wake-up every 50 ms to look at it.
        while (stepsDone_ < steps && !failure_ && !abandon.load())
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        // With step 1 done and step 2 failed, waitFor(1) still returns normally and waitFor(2)
        // rethrows.
        if (stepsDone_ < steps)
            failure = failure_;
    });
    if (failure) {
        taken_ = true;
        std::rethrow_exception(failure);
    }
}

QString AccountPrefetch::albumsUrl() {
    waitFor(1);
    std::lock_guard lock(mutex_);
    return albumsUrl_;
}

QStringList AccountPrefetch::albumTitles() {
    // Set before the wait, because a handler running in its event loop may ask holdsFor.
    taken_ = true;
    waitFor(2);
    std::lock_guard lock(mutex_);
    return titles_;
}

} // namespace kvorbel
