#pragma once

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kvorbel {

struct ServiceClients;

// The signed-in account read on a thread of its own from the program's start: the service
// document, then the album feed's titles, with the main window's clients' settings. The
// requests then overlap building the windows. The main window takes the results at its first
// showing, step by step, with the same errors it would have met making the requests itself;
// each step waits for the thread while the window's events flow.
class AccountPrefetch {
public:
    // Starts when there is a token (an empty one included, which the service refuses).
    AccountPrefetch(const QString& apiHost, const std::optional<QString>& accessToken);
    // Gives up the requests still under way and waits for the thread.
    ~AccountPrefetch();
    AccountPrefetch(const AccountPrefetch&) = delete;
    AccountPrefetch& operator=(const AccountPrefetch&) = delete;

    // Whether results for this token are still to be taken.
    bool holdsFor(const QString& accessToken) const;
    // The albums address from the service document, or that request's error. An error ends
    // the prefetch's use.
    QString albumsUrl();
    // The album titles, or that request's error. Ends the prefetch's use either way.
    QStringList albumTitles();

private:
    void run(QString apiHost);
    // Waits until `steps` steps are done or one failed; rethrows a failure.
    void waitFor(int steps);

    QString token_;
    bool started_ = false;
    bool taken_ = false;
    std::unique_ptr<ServiceClients> clients_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int stepsDone_ = 0;
    std::exception_ptr failure_;
    QString albumsUrl_;
    QStringList titles_;
    std::thread thread_;
};

} // namespace kvorbel
