#pragma once

// Uploads from the owner's album page in a browser: a plain HTML form (no script) that sends several files
// at once. Each file is taken or refused on its own, with the same limits and checks as an upload through
// the API, and the answer is a page that says what became of each.

#include "accounts.h"
#include "http_exchange.h"
#include "service_state.h"

#include <string>

namespace photoservice {

class BrowserUploads {
public:
    explicit BrowserUploads(ServiceState& service) : service_(service) {}

    // The form that the owner's album page shows; the form token comes before the files, as a browser
    // sends the fields in the order of the page.
    static std::string form(const std::string& number, const std::string& formToken,
                            std::size_t maxPhotoSize);

    // POST /my/album/<number>/upload: multipart/form-data with "form_token" first, then the files under
    // "photos". Only from the signed-in owner's own page, like every form of theirs.
    Reply upload(const Request& r, Body& body, const std::string& number, const std::string& base);

private:
    ServiceState& service_;
};

} // namespace photoservice
