// The photo service's multipart/form-data reader: the boundary taken from a Content-Type, then
// the body split into parts, fed once whole and once in small pieces of varying size. How the
// bytes arrive must not change the parts, their data or the verdict.
//
// Input: the first line is the request's Content-Type, the rest the body.

#include "multipart_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using photoservice::MultipartStream;

namespace {

struct Outcome {
    std::vector<MultipartStream::Part> parts;
    std::vector<std::string> data; // the content of each part
    bool ok = true;
    bool complete = false;
    std::string error;
};

bool samePart(const MultipartStream::Part& a, const MultipartStream::Part& b) {
    return a.rawHeaders == b.rawHeaders && a.name == b.name && a.filename == b.filename &&
           a.hasFilename == b.hasFilename && a.contentType == b.contentType;
}

template <typename Chunks>
Outcome parse(const std::string& boundary, std::string_view body, Chunks nextChunk) {
    Outcome out;
    MultipartStream stream(
        boundary,
        [&](const MultipartStream::Part& part) {
            out.parts.push_back(part);
            out.data.emplace_back();
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (out.data.empty())
                std::abort(); // data before any part
            out.data.back().append(data, size);
            return true;
        });
    std::size_t at = 0;
    while (at < body.size() && out.ok) {
        const std::size_t n = std::min(nextChunk(), body.size() - at);
        out.ok = stream.feed(body.data() + at, n);
        at += n;
    }
    if (body.empty())
        out.ok = stream.feed(body.data(), 0);
    out.complete = stream.complete();
    out.error = stream.error();
    return out;
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    if (lf == std::string_view::npos)
        return 0;
    std::string contentType(input.substr(0, lf));
    if (!contentType.empty() && contentType.back() == '\r')
        contentType.pop_back();
    const std::string_view body = input.substr(lf + 1);

    const std::string boundary = MultipartStream::boundaryOf(contentType);
    if (boundary.empty())
        return 0; // the service answers 400 before reading the body

    const Outcome whole = parse(boundary, body, [&] { return body.size(); });

    // Piece sizes from a small generator seeded by the input, so a run can be repeated.
    std::uint32_t seed = 2166136261u;
    for (const char c : body)
        seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
    const Outcome pieces = parse(boundary, body, [&] {
        seed = seed * 1103515245u + 12345u;
        return std::size_t(1 + (seed >> 16) % 64);
    });

    check(whole.ok == pieces.ok, "the verdict depends on how the body arrives");
    check(whole.complete == pieces.complete, "completion depends on how the body arrives");
    check(whole.error == pieces.error, "the error depends on how the body arrives");
    check(whole.parts.size() == pieces.parts.size(), "the number of parts depends on how the body arrives");
    for (std::size_t i = 0; i < whole.parts.size(); ++i) {
        check(samePart(whole.parts[i], pieces.parts[i]), "a part's headers depend on how the body arrives");
        check(whole.data[i] == pieces.data[i], "a part's data depends on how the body arrives");
    }
    if (whole.complete)
        check(whole.ok, "a complete body reported a failure");
    return 0;
}
