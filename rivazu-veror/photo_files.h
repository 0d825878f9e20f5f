#pragma once

// The images behind a photo's links: the original as uploaded (or, for a HEIC or AVIF, as a JPEG made from
// it) and the downscaled JPEG renditions; and the upload itself, for its owner.

#include "http_exchange.h"
#include "service_state.h"

#include <string>

namespace photoservice {

class PhotoFiles {
public:
    explicit PhotoFiles(ServiceState& service) : service_(service) {}

    // GET /get/<login>/<id>/<size>, the size also with ".jpg" added.
    Reply image(const std::string& login, const std::string& id, std::string size);

    // The photo's file exactly as uploaded, with its real media type (image/heic for a HEIC), for its
    // owner: "Cache-Control: private, no-store", the original's Content-Disposition and nosniff. 404 when
    // the file is not kept or gone. The caller checks that the request is the owner's.
    Reply ownersOriginal(const PhotoRecord& p) const;
    // GET /my/photo/<id>/file: ownersOriginal for the signed-in owner of the photo; the sign-in page for
    // nobody signed in, 404 for anyone else.
    Reply ownersFile(const Request& r, const std::string& id) const;

private:
    Reply original(const PhotoRecord& p, const std::string& id) const;

    ServiceState& service_;
};

} // namespace photoservice
