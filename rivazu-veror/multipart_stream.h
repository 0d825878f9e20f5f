#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace photoservice {

// Splits a multipart/form-data body into parts as it arrives, so a large file never has to be held
// whole. Each part's raw header block is kept; its content goes to the data callback in pieces.
class MultipartStream {
public:
    struct Part {
        std::string rawHeaders; // the header lines as received, CR LF between them, no trailing blank line
        std::string name;
        std::string filename;
        bool hasFilename = false;
        std::string contentType;
    };
    // Return false to stop: feed() then fails.
    using PartStart = std::function<bool(const Part&)>;
    using PartData = std::function<bool(const char* data, std::size_t size)>;

    MultipartStream(const std::string& boundary, PartStart onPart, PartData onData);

    bool feed(const char* data, std::size_t size); // false once the body is malformed or a callback refused
    bool complete() const { return state_ == State::Done; }
    const std::string& error() const { return error_; }

    // The boundary parameter of a multipart/form-data Content-Type, or "" when there is none.
    static std::string boundaryOf(const std::string& contentType);

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };

    bool step();
    bool fail(std::string message);
    bool parseHeaders(const std::string& block);

    std::string delimiter_; // CR LF "--" boundary
    PartStart onPart_;
    PartData onData_;
    std::string buffer_;
    State state_ = State::Preamble;
    std::string error_;
};

} // namespace photoservice
