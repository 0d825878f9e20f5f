#pragma once

// Photo uploads: a multipart form or a raw image body, streamed to disk (or memory) as it arrives, checked
// to be an image, then made durable and recorded. Requests that carry a body are refused from their head
// alone when their token or declared size already rules them out.

#include "http_exchange.h"
#include "service_state.h"

#include <optional>
#include <string>

namespace photoservice {

class Uploads {
public:
    explicit Uploads(ServiceState& service) : service_(service) {}

    // POST /api/users/<login>/album/<number>/photos
    Reply upload(const Request& r, Body& body, const std::string& login, const std::string& number,
                 const std::string& base);
    // A refusal for a body-carrying request, from its head alone: a missing or wrong token, or a declared
    // size over what its address takes. nullopt lets the request go on.
    std::optional<Reply> refuseFromHeaders(const Request& r) const;

private:
    ServiceState& service_;
};

} // namespace photoservice
