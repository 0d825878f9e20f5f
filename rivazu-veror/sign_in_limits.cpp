/*
 * Bounds concurrent password hashing and delays repeated sign-in failures. SignInLimits::begin()
 * enters the address limiter, then the login limiter, and hands back an Attempt whose end settles
 * whichever of them it entered. Hash slots are separate: begin() takes none, so a caller acquires
 * one through slots(). Each limiter and the slot pool has its own mutex, and no two are held
 * together. Slots and Attempts keep plain pointers to the objects that issued them, which must
 * outlive them.
 */
#include "sign_in_limits.h"

#include <algorithm>
#include <thread>

namespace photoservice {

namespace {

using Steady = std::chrono::steady_clock;

// Rounds up so a client that waits as told is not early: 1000 ms gives 1, 1001 ms gives 2. The
// floor of 1 matters below a millisecond, where the count truncates to 0, which begin() uses to
// mean "go ahead".
std::int64_t wholeSecondsUp(Steady::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return std::max<std::int64_t>(1, (ms + 999) / 1000);
}

} // namespace

// hardware_concurrency() may return 0 when the count is unknown; the inner max keeps at least one
// slot, without which every acquire() would time out.
HashSlots::HashSlots(int slots, std::chrono::milliseconds wait)
    : slots_(slots > 0 ? slots : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      wait_(wait) {}

HashSlots::Slot& HashSlots::Slot::operator=(Slot&& other) noexcept {
    // Self-assignment must not release the slot being kept.
    if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void HashSlots::Slot::release() {
    if (!owner_)
        return;
    {
        std::lock_guard lock(owner_->mutex_);
        --owner_->busy_;
    }
    // One freed slot can serve one waiter, so a single wake-up is enough. Clearing owner_
    // afterwards makes a second release(), or the destructor, do nothing.
    owner_->freed_.notify_one();
    owner_ = nullptr;
}

HashSlots::Slot HashSlots::acquire() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The predicate is tested before sleeping, so a free slot is taken at once, and again after
    // each wake-up, as another thread may have taken the slot first.
    const bool free = freed_.wait_for(lock, wait_, [this] { return busy_ < slots_; });
    --waiting_;
    if (!free)
        return Slot();
    ++busy_;
    peak_ = std::max(peak_, busy_);
    return Slot(this);
}

int HashSlots::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

int HashSlots::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int HashSlots::peakBusy() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

FailureLimiter::FailureLimiter(Policy policy, Clock clock)
    : policy_(policy),
      clock_(clock ? std::move(clock) : FailureLimiter::Clock([] { return Steady::now(); })) {}

// With the default login policy, 4 failures give no delay, 5 give 1 s, 6 give 2 s, and 15 would
// give 1024 s but are capped at 900. Limiting the doublings also keeps the shift within 64 bits.
Steady::duration FailureLimiter::delayAfter(int failures) const {
    if (failures < policy_.freeFailures)
        return Steady::duration::zero();
    // Doubling from firstDelay; past 30 doublings every sane maxDelay has long been reached.
    const int doublings = std::min(failures - policy_.freeFailures, 30);
    const auto delay = policy_.firstDelay * (std::int64_t(1) << doublings);
    return std::min<Steady::duration>(delay, policy_.maxDelay);
}

bool FailureLimiter::forgotten(const Entry& e, Steady::time_point now) const {
    return e.underWay == 0 && (e.failures == 0 || now - e.lastFailure >= policy_.forgetAfter);
}

// Called with mutex_ held. The table is scanned only when full, and entries with an attempt under
// way are kept, since their end() still has to find them.
bool FailureLimiter::makeRoom(Steady::time_point now) {
    if (entries_.size() < policy_.capacity)
        return true;
    for (auto it = entries_.begin(); it != entries_.end();)
        it = forgotten(it->second, now) ? entries_.erase(it) : std::next(it);
    if (entries_.size() < policy_.capacity)
        return true;
    auto weakest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.underWay > 0)
            continue;
        if (weakest == entries_.end() || it->second.failures < weakest->second.failures ||
            (it->second.failures == weakest->second.failures &&
             it->second.lastFailure < weakest->second.lastFailure))
            weakest = it;
    }
    if (weakest == entries_.end())
        return false;
    entries_.erase(weakest);
    return true;
}

std::int64_t FailureLimiter::begin(const std::string& key) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // Reset in place, so an expired key needs no room in a full table.
    if (it != entries_.end() && forgotten(it->second, now))
        it->second = Entry();
    if (it == entries_.end()) {
        if (!makeRoom(now))
            return 1;
        it = entries_.emplace(key, Entry()).first;
    }
    Entry& e = it->second;
    // Example: a new key with 5 free failures and 5 attempts under way counts as 5, so a sixth is
    // refused for 1 s before any of them has failed.
    const int counted = e.failures + e.underWay;
    const auto delay = delayAfter(counted);
    if (delay > Steady::duration::zero()) {
        // An attempt still under way may yet fail, so its delay runs from now.
        const auto from = e.underWay > 0 ? now : e.lastFailure;
        if (now < from + delay)
            return wholeSecondsUp(from + delay - now);
    }
    ++e.underWay;
    return 0;
}

void FailureLimiter::end(const std::string& key, Outcome outcome) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Pushed out of a full table while under way: a failure is still remembered.
        if (outcome != Outcome::Failed || !makeRoom(now))
            return;
        // Counted as under way so that the decrement below brings it back to 0.
        it = entries_.emplace(key, Entry()).first;
        ++it->second.underWay;
    }
    Entry& e = it->second;
    e.underWay = std::max(0, e.underWay - 1);
    if (outcome == Outcome::Failed) {
        ++e.failures;
        e.lastFailure = now;
    } else if (outcome == Outcome::Succeeded) {
        e.failures = 0;
    }
    // Keeps the table to keys with failures or attempts under way; successful sign-ins leave no
    // entry behind.
    if (e.failures == 0 && e.underWay == 0)
        entries_.erase(it);
}

std::size_t FailureLimiter::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

int FailureLimiter::failures(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.failures;
}

SignInLimits::SignInLimits(Settings settings)
    : slots_(settings.hashSlots, settings.slotWait), logins_(settings.perLogin, settings.clock),
      addresses_(settings.perAddress, settings.clock) {}

SignInLimits::Attempt::Attempt(Attempt&& other) noexcept
    : limits_(other.limits_), login_(std::move(other.login_)), address_(std::move(other.address_)),
      retryAfter_(other.retryAfter_) {
    // The moved-from object's destructor must not end the same attempt twice.
    other.limits_ = nullptr;
}

SignInLimits::Attempt::~Attempt() {
    end(FailureLimiter::Outcome::Abandoned, FailureLimiter::Outcome::Abandoned);
}

void SignInLimits::Attempt::failed() {
    end(FailureLimiter::Outcome::Failed, FailureLimiter::Outcome::Failed);
}

// A right password clears the login's failures but not the address's: otherwise whoever guesses from an
// address could wipe its record by signing in to an account of their own between guesses.
void SignInLimits::Attempt::succeeded() {
    end(FailureLimiter::Outcome::Succeeded, FailureLimiter::Outcome::Abandoned);
}

void SignInLimits::Attempt::end(FailureLimiter::Outcome loginOutcome,
                                FailureLimiter::Outcome addressOutcome) {
    // Only the first outcome counts: after failed() or succeeded() the destructor finds no limits_
    // and does nothing.
    if (!limits_)
        return;
    if (!login_.empty())
        limits_->logins_.end(login_, loginOutcome);
    if (!address_.empty())
        limits_->addresses_.end(address_, addressOutcome);
    limits_ = nullptr;
}

SignInLimits::Attempt SignInLimits::begin(const std::string& login, const std::string& address) {
    // The names start empty and are filled in only once their limiter has accepted the attempt, so
    // end() never lowers a count that was not raised.
    Attempt attempt(this, std::string(), std::string());
    if (!address.empty()) {
        attempt.retryAfter_ = addresses_.begin(address);
        // A refusal here leaves the login's limiter untouched.
        if (attempt.retryAfter_ > 0)
            return attempt;
        attempt.address_ = address;
    }
    if (!login.empty()) {
        attempt.retryAfter_ = logins_.begin(login);
        if (attempt.retryAfter_ > 0)
            return attempt; // its destructor lets go of the address
        attempt.login_ = login;
    }
    return attempt;
}

} // namespace photoservice
