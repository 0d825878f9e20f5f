/*
 * Hooks into the photo service to log its requests and spoil chosen ones. A request first meets
 * before(), which takes at most one matching fault and either answers in the service's place or
 * lets it carry on; after() then alters the reply the service has built. The fault travels between
 * the two in a thread-local, so both must run on the same thread. The log, the fault list and the
 * stop flag are shared between threads under one mutex.
 */
#include "test_service.h"

#include "accounts.h"
#include "exchange_hook.h"
#include "web_text.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace photoservice {

namespace {

// Cuts from the blank before the attribute through its closing quote, so <a href="x"> becomes <a>.
// Only the lower-case, double-quoted form is found, and a value that is never closed is left in
// place.
std::string removeHrefAttributes(const std::string& body) {
    std::string out;
    std::size_t p = 0;
    for (;;) {
        const auto at = body.find(" href=\"", p);
        if (at == std::string::npos)
            break;
        const auto close = body.find('"', at + 7);
        if (close == std::string::npos)
            break;
        out.append(body, p, at - p);
        p = close + 1;
    }
    out.append(body, p, std::string::npos);
    return out;
}

} // namespace

class TestHook : public ExchangeHook {
public:
    // Hands out a copy, so a test can walk through it while further requests are being logged.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    void clearRequests() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

    void exchanged(const Request& r) override {
        // Reading the flag also resets it, so one call is skipped and the thread's next request is
        // logged as usual.
        if (std::exchange(loggedAlready_, false))
            return;
        std::lock_guard lock(mutex_);
        log_.push_back(r);
        // Masks the stored copy only; the request itself keeps its passwords.
        if (startsWithNoCase(r.header("Content-Type"), "application/x-www-form-urlencoded"))
            log_.back().body = Accounts::withoutPasswords(r.body);
    }

    void add(std::string prefix, Fault fault) {
        std::lock_guard lock(mutex_);
        // take() removes an entry when its count drops to zero, so one that started at zero would
        // stay for good.
        if (fault.times != 0)
            faults_.emplace_back(std::move(prefix), std::move(fault));
    }

    void clear() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }

    bool before(const Request& r, Body& body, const httplib::Request& req, httplib::Response& res) override {
        // Assigned for every request, so a fault that before() answered by itself, and that
        // after() did not clear, is not carried over to the thread's next request.
        current_ = take(r.method, r.path);
        if (!current_)
            return false;
        const Fault& fault = *current_;
        // The delay comes first and combines with the other fields; it is capped at ten minutes.
        // The lock has to end with this block, because exchanged() takes the same mutex further
        // down.
        if (fault.delayMs > 0) {
            // A stop wakes the wait, so a stalled reply never holds the service's shutdown.
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(std::min(fault.delayMs, 600000)),
                           [this] { return stopping_; });
        }
        // Of the faults that replace the reply, the first one set wins, in the order drop, status,
        // redirectTo, hugeBytes. Each drains the body, since bytes left on a kept connection would
        // be read as the next request.
        if (fault.drop) {
            body.drain();
            // Logged before the connection goes, so that a client seeing it dropped finds it in the log.
            exchanged(r);
            loggedAlready_ = true;
            shutdownConnections(req.local_addr, req.local_port, req.remote_addr, req.remote_port, SHUT_RDWR);
            res.status = 500;
            return true;
        }
        if (fault.status != 0) {
            body.drain();
            writeReply(req, res, Reply::text(fault.status, "fault " + std::to_string(fault.status)));
            return true;
        }
        if (!fault.redirectTo.empty()) {
            body.drain();
            Reply reply = Reply::text(302, "moved");
            std::string location = fault.redirectTo;
            // A line break inside the value would end the header early and begin another one.
            location.erase(std::remove_if(location.begin(), location.end(),
                                          [](char c) { return c == '\r' || c == '\n'; }),
                           location.end());
            reply.headers.emplace_back("Location", location);
            writeReply(req, res, reply);
            return true;
        }
        if (fault.hugeBytes > 0) {
            body.drain();
            res.status = 200;
            res.set_content_provider(fault.hugeBytes, "application/octet-stream",
                                     [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                         // One block serves every call, so the size of the reply
                                         // costs no memory: 100000 bytes go out as 65536 and then
                                         // 34464.
                                         static const std::string chunk(64 * 1024, 'x');
                                         return sink.write(chunk.data(), std::min(length, chunk.size()));
                                     });
            return true;
        }
        // A mere delay ends here; the faults that need the real reply are left to after().
        return false;
    }

    bool after(const Request&, Reply& reply, httplib::Response& res) override {
        const std::optional<Fault> fault = std::exchange(current_, std::nullopt);
        if (!fault)
            return false;
        // The changes build on each other: the malformed text replaces the reply before hrefs are
        // removed and the body is halved. The last two leave a reply that comes from a file as it
        // is.
        if (fault->malformed) {
            reply = Reply::text(200, "<html>not xml");
            reply.contentType = "text/html; charset=utf-8";
        }
        if (fault->stripHref && reply.filePath.empty())
            reply.body = removeHrefAttributes(reply.body);
        if (fault->truncated && reply.filePath.empty())
            reply.body.resize(reply.body.size() / 2);
        if (!fault->dropMidBody)
            return false;
        // The declared length is the whole reply, but only half of it is sent before the connection ends.
        const std::size_t declared = std::max<std::size_t>(reply.size(), 2);
        // Half is rounded down and at least 2 bytes are declared, so something is always missing:
        // a 9-byte reply sends 4 of 9, an empty one 0 of 2.
        const std::size_t sent = reply.size() / 2;
        std::string bytes = reply.body;
        if (!reply.filePath.empty()) {
            std::ifstream file(reply.filePath, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), {});
        }
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers)
            res.set_header(key, value);
        res.set_content_provider(
            declared, reply.contentType,
            [bytes = std::move(bytes), sent](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                // Returning false makes httplib give up on the reply while bytes are still owed,
                // which the client sees as a broken transfer.
                if (offset >= sent)
                    return false;
                const std::size_t n = std::min({length, sent - offset, std::size_t(64 * 1024)});
                return sink.write(bytes.data() + offset, n);
            });
        return true;
    }

    void stopping() override {
        {
            // Changed under the mutex, or a delay that had just tested the flag could miss the
            // wake-up and sleep its full time.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

    void stopped() override {
        std::lock_guard lock(mutex_);
        // While the flag is set, delays return at once; clearing it makes them wait again.
        stopping_ = false;
    }

private:
    // Picks the oldest fault whose prefix and method both fit and uses up one of its turns. With
    // times 2 the entry stays after the first request and goes after the second; a negative count
    // is never lowered. An empty prefix fits every path.
    std::optional<Fault> take(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex_);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (path.compare(0, it->first.size(), it->first) != 0)
                continue;
            if (!it->second.method.empty() && it->second.method != method)
                continue;
            // Copied before the entry may be erased, which would leave the iterator invalid.
            Fault fault = it->second;
            if (it->second.times > 0 && --it->second.times == 0)
                faults_.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Request> log_;
    bool stopping_ = false;
    std::vector<std::pair<std::string, Fault>> faults_;
    // The fault taken for the request this worker thread is serving, between before() and after().
    static thread_local std::optional<Fault> current_;
    // Set when before() has logged the request itself; the service's own call for it is then skipped.
    static thread_local bool loggedAlready_;
};

thread_local std::optional<Fault> TestHook::current_;
thread_local bool TestHook::loggedAlready_ = false;

TestService::TestService() : TestService(Options()) {}

TestService::TestService(Options options)
    : PhotoService(std::move(options)), hook_(std::make_shared<TestHook>()) {
    setExchangeHook(hook_);
}

TestService::~TestService() {
    // Stops the service while hook_ still exists; the base class destructor runs only after the
    // members are gone.
    stop();
}

std::vector<Request> TestService::requests() const {
    return hook_->requests();
}

void TestService::clearRequests() {
    hook_->clearRequests();
}

void TestService::setFault(const std::string& pathPrefix, Fault fault) {
    hook_->add(pathPrefix, std::move(fault));
}

void TestService::clearFaults() {
    hook_->clear();
}

} // namespace photoservice
