#pragma once

// One request and its reply as the service's rooms see them, and the glue to the HTTP server library:
// reading the request's head and body, writing a reply (from memory or streamed from a file), and ending a
// connection once its reply is out.

#include "photo_service.h"

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace photoservice {

// Set aside by the pre-routing step so the server hands multipart bodies to the service as raw bytes.
inline constexpr const char* kHiddenContentType = "X-Photo-Service-Raw-Content-Type";
// Set by the pre-routing step: when the request's head had been read, for the access log.
inline constexpr const char* kStartedHeader = "X-Photo-Service-Started";

std::string htmlPage(const std::string& title, const std::string& body);

struct Reply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string filePath; // when set, the body is streamed from this file of fileSize bytes
    std::size_t fileSize = 0;
    // A photo file's validators: writeReply turns them into ETag, Last-Modified and Cache-Control, and
    // answers conditional and range requests from them.
    std::string etag;              // without quotes; "" = none
    std::int64_t lastModified = 0; // seconds since the epoch; 0 = none
    bool immutable = false;        // the bytes under this address never change

    static Reply text(int status, const std::string& text);
    // No body at all (204).
    static Reply empty(int status);
    static Reply page(int status, const std::string& title, const std::string& body);
    static Reply html(std::string document);
    std::size_t size() const { return filePath.empty() ? body.size() : fileSize; }
};

// The request body, read once through the server's reader; whatever a route leaves unread is drained, so a
// connection never carries stale bytes into its next request. It counts the bytes into the request's
// bodySize and, with keepCopy (for a test build's request log), keeps the first kLoggedBodyLimit of them.
class Body {
public:
    Body(const httplib::ContentReader* reader, const std::string& preRead, Request& record, bool keepCopy)
        : reader_(reader), preRead_(preRead), record_(record), keepCopy_(keepCopy) {}

    // Streams the body to the receiver; false when the transfer broke or the receiver refused.
    bool read(const std::function<bool(const char*, std::size_t)>& receiver);
    // Whether bytes of the body may still wait on the connection: it was never read, or not to its end.
    bool leftOnConnection() const { return reader_ && !finished_; }
    // The whole body when it is at most limit bytes; nullopt when larger or broken.
    std::optional<std::string> readAll(std::size_t limit);
    void drain();

private:
    const httplib::ContentReader* reader_;
    const std::string& preRead_;
    Request& record_;
    bool keepCopy_;
    bool consumed_ = false;
    bool finished_ = false;
};

// The request as the rooms see it: the path percent-decoded, the server's own bookkeeping headers left out.
Request describe(const httplib::Request& req);

// The headers every reply carries, also the server library's own error replies: a Content-Security-Policy
// that lets pages load only what this service serves and be framed by nobody, nosniff, a Referrer-Policy
// that keeps addresses from other sites, and "Cache-Control: no-store" unless the reply says otherwise.
httplib::Headers securityHeaders();

// Puts the reply to this request into the server's response; a file is streamed. The reply's own headers
// replace the security headers of the same name. With a validator (etag, lastModified) the reply answers
// If-None-Match and If-Modified-Since with 304 and a single byte range with 206 (416 when the range lies
// past the end); an immutable reply may be cached for a year. A page with a <style> block in its head
// gets that block's hash in its Content-Security-Policy.
void writeReply(const httplib::Request& req, httplib::Response& res, const Reply& reply);

// Marks the request so that its reply says "Connection: close"; the server then ends the connection once
// the reply is written.
void closeAfterReply(const httplib::Request& req);

// Shuts down (SHUT_RD, SHUT_WR or SHUT_RDWR) every TCP socket of this process whose local end is
// address:port and whose peer is peerAddr:peerPort (an empty localAddr or peerAddr matches every one).
// The server library does not hand its sockets to request handlers, so they are found by their addresses.
void shutdownConnections(const std::string& localAddr, int localPort, const std::string& peerAddr,
                         int peerPort, int how);

// The access-log line of a request: method, path without the query (where a token could be), status, bytes
// and milliseconds since the head arrived.
std::string accessLogLine(const httplib::Request& req, const httplib::Response& res);

} // namespace photoservice
