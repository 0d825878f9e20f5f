/*
 * Cuts a multipart/form-data body into parts while it arrives and reports them through two
 * callbacks. feed() appends to buffer_ and runs step() until that needs more input; step() goes
 * from Preamble through AfterDelimiter, Headers and Body, and back to AfterDelimiter for the next
 * part, until a closing "--" gives Done. parseHeaders() calls onPart_ before the content of that
 * part reaches onData_. Bytes that cannot be judged yet stay in buffer_, so a delimiter split
 * between two calls is still found. A true feed() does not mean the body has ended; complete()
 * tells that.
 */
#include "multipart_stream.h"

#include "web_text.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace photoservice {

namespace {

constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::size_t kMaxBoundary = 200;
constexpr std::size_t kMaxPadding = 256; // blanks between a delimiter and its line break

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Splits "value; a=b; c=\"d;e\"" into the value and its parameters (names in lower case).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>>
parseParameters(const std::string& s) {
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t p = s.find(';');
    std::string value = trim(s.substr(0, p));
    while (p != std::string::npos && p < s.size()) {
        ++p;
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t'))
            ++p;
        const auto eq = s.find_first_of("=;", p);
        // A parameter without "=" is dropped: in "x; flag; a=b" p moves to the ";" after flag, and
        // only a=b is kept.
        if (eq == std::string::npos || s[eq] == ';') {
            p = eq;
            continue;
        }
        std::string name = lower(trim(s.substr(p, eq - p)));
        p = eq + 1;
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t'))
            ++p;
        std::string v;
        if (p < s.size() && s[p] == '"') {
            ++p;
            while (p < s.size() && s[p] != '"') {
                // A backslash makes the next character literal, so "a\"b" gives a"b and the
                // escaped quote does not end the value.
                if (s[p] == '\\' && p + 1 < s.size())
                    ++p;
                v += s[p++];
            }
            // Whatever stands between the closing quote and the next ";" is skipped; without
            // another ";" p becomes npos, which ends the loop.
            p = s.find(';', p);
        } else {
            const auto end = s.find(';', p);
            v = trim(s.substr(p, end == std::string::npos ? std::string::npos : end - p));
            p = end;
        }
        params.emplace_back(std::move(name), std::move(v));
    }
    return {value, params};
}

} // namespace

MultipartStream::MultipartStream(const std::string& boundary, PartStart onPart, PartData onData)
    : delimiter_("\r\n--" + boundary), onPart_(std::move(onPart)), onData_(std::move(onData)),
      buffer_("\r\n") // lets a body that opens with the delimiter match like any later one
{
    // A constructor cannot return the verdict, so a bad boundary leaves the object in Failed and
    // the first feed() returns false.
    if (boundary.empty() || boundary.size() > kMaxBoundary)
        fail("bad boundary");
}

std::string MultipartStream::boundaryOf(const std::string& contentType) {
    const auto [value, params] = parseParameters(contentType);
    if (lower(value) != "multipart/form-data")
        return {};
    for (const auto& [name, v] : params) {
        // The first boundary parameter decides; one that is too long gives "", the same as none.
        if (name == "boundary")
            return v.size() <= kMaxBoundary ? v : std::string();
    }
    return {};
}

bool MultipartStream::fail(std::string message) {
    // The first failure keeps its message; later calls change nothing.
    if (state_ != State::Failed) {
        state_ = State::Failed;
        error_ = std::move(message);
    }
    return false;
}

bool MultipartStream::feed(const char* data, std::size_t size) {
    if (state_ == State::Failed)
        return false;
    if (state_ == State::Done)
        return true; // the epilogue is ignored
    buffer_.append(data, size);
    while (step()) {
    }
    return state_ != State::Failed;
}

// Makes one move forward with the buffered bytes; false when it needs more input or is finished.
bool MultipartStream::step() {
    switch (state_) {
    case State::Preamble: {
        const auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
            // The tail kept may be the start of a delimiter whose rest has not arrived. For the
            // 6-byte delimiter CR LF "--ab" the last 5 bytes stay; keeping fewer could miss a
            // match.
            if (buffer_.size() >= delimiter_.size())
                buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
            return false;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter: {
        if (buffer_.size() < 2)
            return false;
        if (buffer_.compare(0, 2, "--") == 0) {
            state_ = State::Done;
            buffer_.clear();
            return false;
        }
        // Padding after a delimiter is bounded however the body is cut into pieces.
        std::size_t p = 0;
        while (p < buffer_.size() && p < kMaxPadding && (buffer_[p] == ' ' || buffer_[p] == '\t'))
            ++p;
        if (p >= kMaxPadding)
            return fail("bad delimiter line");
        // The line break may be cut between CR and LF, so both bytes must be here before they are
        // compared.
        if (p + 2 > buffer_.size())
            return false;
        if (buffer_.compare(p, 2, "\r\n") != 0)
            return fail("bad delimiter line");
        buffer_.erase(0, p + 2);
        state_ = State::Headers;
        return true;
    }
    case State::Headers: {
        std::string block;
        std::size_t consumed = 0;
        // A blank line straight after the delimiter means no headers; block stays empty and
        // parseHeaders() refuses it for want of Content-Disposition.
        if (buffer_.compare(0, 2, "\r\n") == 0) {
            consumed = 2;
        } else {
            // The block and the blank line after it must fit in kMaxHeaderBlock bytes, so the
            // verdict does not depend on how much of the body has arrived.
            const auto end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos ? buffer_.size() >= kMaxHeaderBlock : end + 4 > kMaxHeaderBlock)
                return fail("part headers too long");
            if (end == std::string::npos)
                return false;
            block = buffer_.substr(0, end);
            consumed = end + 4;
        }
        buffer_.erase(0, consumed);
        if (!parseHeaders(block))
            return false;
        state_ = State::Body;
        return true;
    }
    case State::Body: {
        const auto at = buffer_.find(delimiter_);
        if (at != std::string::npos) {
            if (at > 0 && !onData_(buffer_.data(), at))
                return fail("part refused");
            buffer_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            return true;
        }
        // Without a delimiter in sight, all but a possible beginning of one is content. With a
        // 6-byte delimiter and 100 buffered bytes, 95 go to onData_ and 5 wait; this is what keeps
        // buffer_ small during a large file.
        if (buffer_.size() >= delimiter_.size()) {
            const auto ready = buffer_.size() - (delimiter_.size() - 1);
            if (!onData_(buffer_.data(), ready))
                return fail("part refused");
            buffer_.erase(0, ready);
        }
        return false;
    }
    case State::Done:
    case State::Failed:
        return false;
    }
    return false;
}

bool MultipartStream::parseHeaders(const std::string& block) {
    Part part;
    part.rawHeaders = block;
    bool disposition = false;
    std::size_t p = 0;
    // For the last line end is block.size(), so p becomes size + 2 and the loop stops; an empty
    // block passes once with an empty line.
    while (p <= block.size()) {
        auto end = block.find("\r\n", p);
        if (end == std::string::npos)
            end = block.size();
        const std::string line = block.substr(p, end - p);
        p = end + 2;
        if (line.empty())
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return fail("bad part header");
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            const auto [kind, params] = parseParameters(value);
            if (lower(kind) != "form-data")
                return fail("part is not form-data");
            disposition = true;
            for (const auto& [n, v] : params) {
                if (n == "name") {
                    part.name = v;
                } else if (n == "filename") {
                    // hasFilename tells filename="" from no filename at all, which the empty
                    // string alone cannot. A repeated parameter overwrites the earlier one.
                    part.filename = v;
                    part.hasFilename = true;
                }
            }
        } else if (name == "content-type") {
            part.contentType = value;
        }
    }
    if (!disposition)
        return fail("part without Content-Disposition");
    if (!onPart_(part))
        return fail("part refused");
    return true;
}

} // namespace photoservice
