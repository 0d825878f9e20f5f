#pragma once

// What keeps the password check from being a stranger's lever on the service: a fixed number of hash slots
// (an Argon2id hash takes 64 MiB while it runs, so the slots bound the memory that sign-ins can take),
// and a memory of failed sign-ins per login and per client address that makes each further failure wait
// longer before the next attempt is heard. Nobody sleeps here: an attempt that comes too early is told
// how long to wait (HTTP 429 with Retry-After), so a worker is never held for the length of a delay.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace photoservice {

// Password hashes computed at once. An attempt that finds every slot taken waits a moment for one and is
// otherwise turned away, so a crowd of sign-ins costs at most slots × one hash of memory.
class HashSlots {
public:
    // slots < 1 means the number of cores.
    HashSlots(int slots, std::chrono::milliseconds wait);

    // A slot held until destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release();

    private:
        friend class HashSlots;
        explicit Slot(HashSlots* owner) : owner_(owner) {}
        HashSlots* owner_ = nullptr;
    };

    // A held slot, or an empty one when none came free within the wait.
    Slot acquire();
    int size() const { return slots_; }
    int busy() const;
    int peakBusy() const; // the most slots ever held at once
    int waiting() const;  // attempts waiting for a slot now

private:
    const int slots_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    int busy_ = 0;
    int peak_ = 0;
    int waiting_ = 0;
};

// Failed attempts of one kind of key (logins, client addresses). A key may fail freeFailures times without
// delay; from then on its next attempt is heard only firstDelay after the last failure, and each further
// failure doubles that, up to maxDelay. A key quiet for forgetAfter starts afresh. Attempts under way count
// as failures until they end, so a burst sent at once gets no more tries than one sent in turn.
//
// The table holds at most `capacity` keys: when it is full, forgotten keys go first, then the key with the
// fewest failures (the oldest of those), so flooding it with fresh keys does not wipe out a key that has
// failed many times.
class FailureLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Policy {
        int freeFailures = 5;
        std::chrono::seconds firstDelay{1};
        std::chrono::seconds maxDelay{15 * 60};
        std::chrono::seconds forgetAfter{60 * 60};
        std::size_t capacity = 10000;
    };
    enum class Outcome { Failed, Succeeded, Abandoned };

    explicit FailureLimiter(Policy policy, Clock clock = {});

    // 0 when the key may try now, and the attempt counts as under way until end(); otherwise the seconds
    // to wait (at least 1) and nothing is counted.
    std::int64_t begin(const std::string& key);
    // Failed adds a failure; Succeeded forgets the key's failures; Abandoned (the attempt never reached
    // the password check) changes nothing.
    void end(const std::string& key, Outcome outcome);

    std::size_t size() const;
    int failures(const std::string& key) const; // 0 for a key not in the table

private:
    struct Entry {
        int failures = 0;
        int underWay = 0;
        std::chrono::steady_clock::time_point lastFailure;
    };
    std::chrono::steady_clock::duration delayAfter(int failures) const;
    bool forgotten(const Entry& e, std::chrono::steady_clock::time_point now) const;
    // Makes room for one more key; false when every key has an attempt under way.
    bool makeRoom(std::chrono::steady_clock::time_point now);

    const Policy policy_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The limits of the sign-in form: the hash slots, and failures per login and per client address.
class SignInLimits {
public:
    struct Settings {
        int hashSlots = 0; // 0 = the number of cores
        std::chrono::milliseconds slotWait{2000};
        FailureLimiter::Policy perLogin;
        // An address may be shared by many people (a NAT, an office), so it gets more free failures, and a
        // shorter longest delay, than one login.
        FailureLimiter::Policy perAddress{20, std::chrono::seconds(1), std::chrono::seconds(5 * 60),
                                          std::chrono::seconds(60 * 60), 10000};
        FailureLimiter::Clock clock; // empty = the steady clock
    };

    explicit SignInLimits(Settings settings);

    // One sign-in attempt, from begin() to its end. Destroyed without failed() or succeeded(), it leaves
    // no trace (the service was busy, or the form was refused before the password was checked).
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        ~Attempt();
        // 0 when the attempt may go on; otherwise the seconds to tell the client to wait.
        std::int64_t retryAfter() const { return retryAfter_; }
        void failed();
        void succeeded();

    private:
        friend class SignInLimits;
        Attempt(SignInLimits* limits, std::string login, std::string address)
            : limits_(limits), login_(std::move(login)), address_(std::move(address)) {}
        void end(FailureLimiter::Outcome loginOutcome, FailureLimiter::Outcome addressOutcome);
        SignInLimits* limits_;
        std::string login_;   // "" when the login's limiter was not entered
        std::string address_; // "" when the address's limiter was not entered
        std::int64_t retryAfter_ = 0;
    };

    // login: as the key of its failures (the caller folds letter case); "" = none to count.
    Attempt begin(const std::string& login, const std::string& address);

    HashSlots& slots() { return slots_; }
    FailureLimiter& logins() { return logins_; }
    FailureLimiter& addresses() { return addresses_; }

private:
    HashSlots slots_;
    FailureLimiter logins_;
    FailureLimiter addresses_;
};

} // namespace photoservice
