#pragma once

namespace kvorbel {

struct ServiceClients;

// Whether an upload run is going, and whether the user asked it to stop. Stopping makes the
// window's HTTP clients give up the exchange under way; when the run ends they may talk again,
// so that a sign-in or an account read after a stopped run is not refused.
class RunLock {
public:
    explicit RunLock(ServiceClients& clients) : clients_(clients) {}

    // A run starts: no stop asked yet, and the clients may talk.
    void begin();
    // The run is over; the clients may talk again. Whether a stop was asked stays readable.
    void end();
    bool running() const { return running_; }
    bool stopRequested() const { return stopRequested_; }
    // The run sends no further file and its exchange under way is given up; nothing when no run
    // is going (it may have ended while the user was asked).
    void requestStop();

private:
    ServiceClients& clients_;
    bool running_ = false;
    bool stopRequested_ = false;
};

} // namespace kvorbel
