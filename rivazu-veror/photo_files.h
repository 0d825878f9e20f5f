#pragma once

// The images behind a photo's links: the original as uploaded and the downscaled JPEG renditions.

#include "http_exchange.h"
#include "service_state.h"

#include <string>

namespace photoservice {

class PhotoFiles {
public:
    explicit PhotoFiles(ServiceState& service) : service_(service) {}

    // GET /get/<login>/<id>/<size>, the size also with ".jpg" added.
    Reply image(const std::string& login, const std::string& id, std::string size);

private:
    Reply original(const PhotoRecord& p, const std::string& id) const;

    ServiceState& service_;
};

} // namespace photoservice
