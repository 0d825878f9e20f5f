#include "accounts.h"
#include "service_forms.h"
#include "sign_in_limits.h"
#include "store.h"
#include "test_outcome.h"

#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using photoservice::Accounts;
using photoservice::AccountSettings;
using photoservice::FailureLimiter;
using photoservice::HashSlots;
using photoservice::PageReply;
using photoservice::PageRequest;
using photoservice::SignInLimits;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    FailureLimiter::Clock function() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

// Counts the hashes a request costs and the stored hash each check ran against. With real, it hashes with
// Argon2id; otherwise it stands in with a cheap reversible "hash", for rows that only count. With gate
// set, every check waits until the gate opens, so a row can hold hashes under way.
class CountingHasher : public photoservice::PasswordHasher {
public:
    explicit CountingHasher(bool real) : real_(real ? photoservice::argon2idHasher() : nullptr) {}

    std::string hash(const std::string& password) override {
        ++hashes;
        return real_ ? real_->hash(password) : "plain$" + password;
    }
    bool verify(const std::string& storedHash, const std::string& password) override {
        {
            std::unique_lock lock(mutex);
            ++checks;
            checkedAgainst.push_back(storedHash);
            ++underWay;
            peakUnderWay = std::max(peakUnderWay, underWay);
            changed.notify_all();
            changed.wait(lock, [this] { return !gate; });
            --underWay;
        }
        return real_ ? real_->verify(storedHash, password) : storedHash == "plain$" + password;
    }
    void open() {
        std::lock_guard lock(mutex);
        gate = false;
        changed.notify_all();
    }

    std::atomic<int> hashes{0};
    std::mutex mutex;
    std::condition_variable changed;
    int checks = 0;
    int underWay = 0;
    int peakUnderWay = 0;
    bool gate = false;
    std::vector<std::string> checkedAgainst;

private:
    std::shared_ptr<photoservice::PasswordHasher> real_;
};

// The cookie's "name=value" of a Set-Cookie header in the reply, "" when none sets that cookie.
std::string setCookie(const PageReply& reply, const std::string& name) {
    for (const auto& [header, value] : reply.headers) {
        if (header == "Set-Cookie" && value.rfind(name + "=", 0) == 0)
            return value.substr(0, value.find(';'));
    }
    return {};
}

std::string headerOf(const PageReply& reply, const std::string& name) {
    for (const auto& [header, value] : reply.headers) {
        if (header == name)
            return value;
    }
    return {};
}

} // namespace

class TestSignInLimits : public QObject {
    Q_OBJECT

    std::unique_ptr<photoservice::Store> store;
    std::shared_ptr<CountingHasher> hasher;
    std::unique_ptr<Accounts> accounts;
    ManualClock clock;

    void makeAccounts(bool realHashes, int slots = 2, std::chrono::milliseconds slotWait = 10s) {
        accounts.reset();
        store = photoservice::openSqliteStore(std::string());
        hasher = std::make_shared<CountingHasher>(realHashes);
        AccountSettings settings;
        settings.hasher = hasher;
        settings.limits.hashSlots = slots;
        settings.limits.slotWait = slotWait;
        settings.limits.clock = clock.function();
        accounts = std::make_unique<Accounts>(*store, settings);
    }

    // Posts the sign-in form as the service's own page sends it, from that address.
    PageReply signIn(const std::string& login, const std::string& password,
                     const std::string& address = "192.0.2.1") {
        const PageRequest pageRequest{"", "", "", "http://photos.test", address, "", ""};
        const PageReply page = accounts->signInPage(pageRequest);
        PageRequest r = pageRequest;
        r.cookie = setCookie(page, "veror_form");
        r.origin = "http://photos.test";
        r.form = "login=" + login + "&password=" + password + "&form_token=" + formToken(page.html);
        return accounts->signIn(r);
    }

private Q_SLOTS:
    void cleanup() {
        accounts.reset();
        store.reset();
    }

    // ---- hash slots ----

    void slotsBoundTheHashesAtOnce() {
        HashSlots slots(2, 10s);
        QCOMPARE(HashSlots(0, 1s).size(),
                 static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        auto first = slots.acquire();
        auto second = slots.acquire();
        QVERIFY(first && second);
        QCOMPARE(slots.busy(), 2);
        // A third waits; it gets the slot that the first gives back.
        auto waiter = std::async(std::launch::async, [&slots] { return slots.acquire(); });
        QTRY_COMPARE_WITH_TIMEOUT(slots.waiting(), 1, 10000); // the waiter has reached the slots
        QCOMPARE(slots.busy(), 2);
        first.release();
        auto third = waiter.get();
        QVERIFY(third);
        QCOMPARE(slots.busy(), 2);
        QCOMPARE(slots.peakBusy(), 2);
    }

    void aFullServiceTurnsAwayAfterItsWait() {
        HashSlots slots(1, 20ms);
        auto held = slots.acquire();
        QVERIFY(held);
        QVERIFY(!slots.acquire());
        QCOMPARE(slots.busy(), 1);
        held.release();
        QVERIFY(slots.acquire());
    }

    // ---- failures per key ----

    void delaysGrowThenStopAtTheLongest_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("wait"); // seconds, right after the last failure
        // Three free failures, then 1 s doubling up to 8 s.
        QTest::newRow("one") << 1 << 0;
        QTest::newRow("two") << 2 << 0;
        QTest::newRow("three: the first delay") << 3 << 1;
        QTest::newRow("four") << 4 << 2;
        QTest::newRow("five") << 5 << 4;
        QTest::newRow("six: the longest") << 6 << 8;
        QTest::newRow("forty: still the longest") << 40 << 8;
    }
    void delaysGrowThenStopAtTheLongest() {
        QFETCH(int, failures);
        QFETCH(int, wait);
        FailureLimiter limiter({3, 1s, 8s, 60s, 100}, clock.function());
        for (int i = 0; i < failures; ++i) {
            // Each attempt waits out the delay before it, as a patient guesser would.
            const auto told = limiter.begin("dave");
            if (told > 0) {
                clock.advance(std::chrono::seconds(told));
                QCOMPARE(limiter.begin("dave"), std::int64_t(0));
            }
            limiter.end("dave", FailureLimiter::Outcome::Failed);
        }
        QCOMPARE(limiter.failures("dave"), failures);
        QCOMPARE(limiter.begin("dave"), std::int64_t(wait));
        QCOMPARE(limiter.begin("erin"), std::int64_t(0)); // another key is not held back
        if (wait > 0) {
            clock.advance(std::chrono::seconds(wait) - 1ms);
            QCOMPARE(limiter.begin("dave"), std::int64_t(1));
            clock.advance(1ms);
            QCOMPARE(limiter.begin("dave"), std::int64_t(0));
        }
    }

    void attemptsUnderWayCountAsFailures() {
        FailureLimiter limiter({3, 1s, 8s, 60s, 100}, clock.function());
        for (int i = 0; i < 3; ++i)
            QCOMPARE(limiter.begin("dave"), std::int64_t(0));
        // A burst sent at once gets no more tries than the free failures.
        QVERIFY(limiter.begin("dave") >= 1);
        limiter.end("dave", FailureLimiter::Outcome::Abandoned);
        QCOMPARE(limiter.begin("dave"), std::int64_t(0));
        limiter.end("dave", FailureLimiter::Outcome::Succeeded);
        limiter.end("dave", FailureLimiter::Outcome::Failed);
        limiter.end("dave", FailureLimiter::Outcome::Failed);
        QCOMPARE(limiter.failures("dave"), 2);
    }

    void aQuietKeyStartsAfresh() {
        FailureLimiter limiter({3, 1s, 8s, 60s, 100}, clock.function());
        for (int i = 0; i < 6; ++i) {
            clock.advance(10s);
            QCOMPARE(limiter.begin("dave"), std::int64_t(0));
            limiter.end("dave", FailureLimiter::Outcome::Failed);
        }
        QCOMPARE(limiter.begin("dave"), std::int64_t(8));
        clock.advance(60s);
        QCOMPARE(limiter.begin("dave"), std::int64_t(0));
        limiter.end("dave", FailureLimiter::Outcome::Failed);
        QCOMPARE(limiter.failures("dave"), 1);
    }

    // A stranger sending failures under ever new keys fills the table only to its capacity, and does not
    // wash out the key that has failed most.
    void theTableStaysBounded() {
        FailureLimiter limiter({3, 1s, 900s, 3600s, 100}, clock.function());
        for (int i = 0; i < 10; ++i) {
            clock.advance(1000s);
            QCOMPARE(limiter.begin("alice"), std::int64_t(0));
            limiter.end("alice", FailureLimiter::Outcome::Failed);
        }
        for (int i = 0; i < 20000; ++i) {
            const std::string key = "guess" + std::to_string(i);
            QCOMPARE(limiter.begin(key), std::int64_t(0));
            limiter.end(key, FailureLimiter::Outcome::Failed);
            QVERIFY(limiter.size() <= 100);
        }
        QCOMPARE(limiter.size(), std::size_t(100));
        QCOMPARE(limiter.failures("alice"), 10);
        QVERIFY(limiter.begin("alice") > 0);
    }

    // ---- the sign-in form ----

    // Every login costs one check against a real Argon2id hash of the same cost, whether it exists or not,
    // so the time of the answer does not tell which logins exist.
    void everySignInCostsOneHash_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::newRow("right password") << "dave"
                                        << "correct+horse" << 303;
        QTest::newRow("other letter case") << "DaVe"
                                           << "correct+horse" << 303;
        QTest::newRow("wrong password") << "dave"
                                        << "correct+house" << 403;
        QTest::newRow("unknown login") << "erin"
                                       << "correct+horse" << 403;
        QTest::newRow("account without a password") << "frank"
                                                    << "correct+horse" << 403;
        QTest::newRow("disabled account") << "gina"
                                          << "correct+horse" << 403;
    }
    void everySignInCostsOneHash() {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(int, status);
        makeAccounts(true);
        accounts->addAccount("dave", "correct horse");
        accounts->addAccount("gina", "correct horse");
        QVERIFY(store->setAccountDisabled("gina", true));
        accounts->issueToken("frank");
        const std::string davesHash = *store->passwordHash("dave");
        hasher->hashes = 0;
        hasher->checkedAgainst.clear();

        const PageReply reply = signIn(login.toStdString(), password.toStdString());
        QCOMPARE(reply.status, status);
        QCOMPARE(setCookie(reply, "veror_session").empty(), status != 303);
        // The first sign-in of all also makes the stand-in hash, whichever login it names.
        QCOMPARE(hasher->hashes.load(), 1);
        QCOMPARE(hasher->checkedAgainst.size(), std::size_t(1));
        // "$argon2id$v=19$m=65536,t=2,p=1$": the same algorithm and cost as a real password's hash.
        const std::string checked = hasher->checkedAgainst.front();
        const auto parameters = [](const std::string& h) {
            return h.substr(0, h.rfind('$', h.rfind('$') - 1));
        };
        QCOMPARE(QString::fromStdString(parameters(checked)), QString::fromStdString(parameters(davesHash)));
        QVERIFY(checked.rfind("$argon2id$", 0) == 0);

        const PageReply second = signIn("nobody", "correct+horse");
        QCOMPARE(second.status, 403);
        QCOMPARE(hasher->hashes.load(), 1);
        QCOMPARE(hasher->checkedAgainst.size(), std::size_t(2));
    }

    // Past the free failures the login is refused with 429 before any hash, and so is its right password;
    // once the delay has passed it may try again.
    void tooManyFailuresAreRefusedWithoutAHash() {
        makeAccounts(false);
        accounts->addAccount("dave", "correct horse");
        for (int i = 0; i < 5; ++i) // five free failures per login, each from another address
            QCOMPARE(signIn("dave", "wrong+guess", "198.51.100." + std::to_string(i)).status, 403);
        const int checks = hasher->checks;
        for (const auto& [login, address] : std::vector<std::pair<std::string, std::string>>{
                 {"dave", "203.0.113.9"}, {"DAVE", "203.0.113.9"}}) {
            const PageReply refused = signIn(login, "correct+horse", address);
            QCOMPARE(refused.status, 429);
            QCOMPARE(headerOf(refused, "Retry-After"), std::string("1"));
            QVERIFY(setCookie(refused, "veror_session").empty());
            QVERIFY(refused.html.find("Попробуйте снова через 1 с.") != std::string::npos);
        }
        QCOMPARE(hasher->checks, checks);
        QCOMPARE(signIn("erin", "wrong+guess", "203.0.113.9").status, 403); // another login still goes
        clock.advance(1s);
        QCOMPARE(signIn("dave", "correct+horse").status, 303);
        QCOMPARE(accounts->limits().logins().failures("dave"), 0);
    }

    // One address guessing many logins is slowed down as well.
    void oneAddressGuessingManyLoginsIsSlowedDown() {
        makeAccounts(false);
        for (int i = 0; i < 20; ++i) // twenty free failures per address
            QCOMPARE(signIn("user" + std::to_string(i), "wrong+guess", "203.0.113.7").status, 403);
        const PageReply refused = signIn("someone", "wrong+guess", "203.0.113.7");
        QCOMPARE(refused.status, 429);
        QCOMPARE(headerOf(refused, "Retry-After"), std::string("1"));
        QCOMPARE(signIn("someone", "wrong+guess", "203.0.113.8").status, 403);
        // Signing in to an account of one's own does not wipe the address's record.
        accounts->addAccount("mallory", "own password");
        clock.advance(1s);
        QCOMPARE(signIn("mallory", "own+password", "203.0.113.7").status, 303);
        QCOMPARE(accounts->limits().addresses().failures("203.0.113.7"), 20);
    }

    // Many sign-ins at once compute at most slots hashes at a time, whatever their number; the others
    // wait for a slot.
    void signInsAtOnceHashOnlyInTheirSlots() {
        makeAccounts(false, 2);
        hasher->gate = true;
        std::vector<std::future<int>> attempts;
        for (int i = 0; i < 6; ++i)
            attempts.push_back(std::async(std::launch::async, [this, i] {
                return signIn("user" + std::to_string(i), "wrong+guess", "192.0.2." + std::to_string(i))
                    .status;
            }));
        // However the row ends, the checks held at the gate go on, so the attempts can be waited for.
        const auto openGate = qScopeGuard([this] { hasher->open(); });
        // Two checks under way and the four others waiting for a slot: everybody has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(accounts->limits().slots().waiting() == 4, 10000);
        {
            std::lock_guard lock(hasher->mutex);
            QCOMPARE(hasher->underWay, 2);
        }
        hasher->open();
        for (auto& attempt : attempts)
            QCOMPARE(attempt.get(), 403);
        QCOMPARE(hasher->checks, 6);
        QCOMPARE(hasher->peakUnderWay, 2);
    }

    // With every slot taken past the wait, the answer is 503 with Retry-After; it is no failure of the
    // login.
    void aBusyServiceAnswers503() {
        makeAccounts(false, 1, 30ms);
        accounts->addAccount("dave", "correct horse");
        auto held = accounts->limits().slots().acquire();
        QVERIFY(held);
        const PageReply busy = signIn("dave", "wrong+guess");
        QCOMPARE(busy.status, 503);
        QCOMPARE(headerOf(busy, "Retry-After"), std::string("2"));
        QCOMPARE(hasher->checks, 0);
        QCOMPARE(accounts->limits().logins().failures("dave"), 0);
        QCOMPARE(accounts->limits().logins().size(), std::size_t(0));
        held.release();
        QCOMPARE(signIn("dave", "correct+horse").status, 303);
    }
};

KVORBEL_TEST_GUILESS_MAIN(TestSignInLimits)
#include "test_sign_in_limits.moc"
