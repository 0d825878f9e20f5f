#pragma once

// A layer a test build puts between the server and the service's rooms, to log every request and make
// chosen exchanges misbehave on purpose. The shipped service installs none.

#include "http_exchange.h"

namespace photoservice {

class ExchangeHook {
public:
    virtual ~ExchangeHook() = default;
    // Before the request is routed. True when the hook has answered it itself (written res or ended the
    // connection); the body must then be drained.
    virtual bool before(const Request& r, Body& body, const httplib::Request& req,
                        httplib::Response& res) = 0;
    // After routing, with the reply about to be written. True when the hook has written res itself.
    virtual bool after(const Request& r, Reply& reply, httplib::Response& res) = 0;
    // The request is done with (its body read or drained), whatever its reply.
    virtual void exchanged(const Request& r) = 0;
    // The service is stopping: whatever the hook waits for ends now.
    virtual void stopping() {}
    // The service has stopped and may start again.
    virtual void stopped() {}
};

} // namespace photoservice
