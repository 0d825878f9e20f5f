#pragma once

// The photo service of the tests: the same service, plus a log of every request it receives (method, path,
// headers, the first kLoggedBodyLimit bytes of the body; form passwords masked) and faults that make chosen
// requests misbehave (an error status, a dropped connection, a cut or malformed reply, a redirect, a delay,
// an endless body).

#include "photo_service.h"

#include <memory>
#include <string>
#include <vector>

namespace photoservice {

struct Fault {
    int status = 0;            // reply with this status and a small body, without carrying out the request
    bool drop = false;         // close the connection without a reply
    bool dropMidBody = false;  // carry out the request, send the headers and half the body, then close
    bool malformed = false;    // carry out the request, reply 200 with a body that is not XML
    bool truncated = false;    // carry out the request, send only the first half of the reply
    std::string redirectTo;    // 302 to this absolute URL, without carrying out the request
    int delayMs = 0;           // wait first, then go on (with the other fields of this fault)
    std::size_t hugeBytes = 0; // a 200 reply of this many bytes, streamed
    bool stripHref = false;    // carry out the request, remove every href attribute from the reply
    int times = 1;             // how many requests it applies to; -1 = until cleared
    std::string method;        // only requests with this method ("GET", "POST"); empty = any
};

class TestHook;

class TestService : public PhotoService {
public:
    TestService();
    explicit TestService(Options options);
    ~TestService() override;

    std::vector<Request> requests() const;
    void clearRequests();

    // Applies to requests whose path starts with the prefix; the first matching fault wins.
    void setFault(const std::string& pathPrefix, Fault fault);
    void clearFaults();

private:
    std::shared_ptr<TestHook> hook_;
};

} // namespace photoservice
