/*
 * Turns a line-based text file into one in-memory Snapshot and stores nothing itself. The whole
 * file is read first, so that the digest covers its exact bytes. Each line that is not empty is
 * then split into decoded fields, and the first field picks the kind of record that the others are
 * checked and kept as. A line that fails a check ends the reading with an exception, so the caller
 * gets a full snapshot or none.
 */
#include "state_import.h"

#include "accounts.h"
#include "web_text.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace photoservice {

namespace {

// Fields are separated by single blanks, percent-encoded, "~" standing for the empty text.
std::vector<std::string> fields(const std::string& line) {
    // The result has at least one field, even for an empty line, so readLine() may look at f[0]
    // unchecked. Two blanks in a row enclose an empty field rather than counting as one separator.
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        const auto at = line.find(' ', start);
        const std::string piece =
            line.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // "~" is compared before decoding, so a text that really is a tilde has to be written as
        // "%7E".
        f.push_back(piece == "~" ? std::string() : percentDecode(piece, false));
        if (at == std::string::npos)
            return f;
        start = at + 1;
    }
}

bool digits(const std::string& s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && s.find_first_not_of("0123456789") == std::string::npos;
}

void readLine(const std::vector<std::string>& f, Snapshot& s) {
    const auto need = [&](std::size_t n) {
        if (f.size() != n)
            throw std::runtime_error("wrong number of fields");
    };
    const auto login = [](const std::string& l) {
        if (!PhotoService::isValidLogin(l))
            throw std::runtime_error("bad login");
        return l;
    };
    const auto number = [](const std::string& n) {
        // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow.
        // Signs and blanks are refused too.
        if (!digits(n, 1, 18))
            throw std::runtime_error("bad number");
        return std::stoll(n);
    };
    if (f[0] == "kvorbel-photo-service") {
        need(2);
        if (f[1] != "1")
            throw std::runtime_error("unknown version " + f[1]);
    } else if (f[0] == "counters") {
        need(3);
        s.nextAlbum = number(f[1]);
        s.nextPhoto = number(f[2]);
    } else if (f[0] == "account") {
        need(2);
        s.logins.push_back(login(f[1]));
    } else if (f[0] == "token") {
        need(3);
        // A SHA-256 in hex is 64 characters; upper-case digits are refused.
        if (f[2].size() != 64 || f[2].find_first_not_of("0123456789abcdef") != std::string::npos)
            throw std::runtime_error("bad token hash");
        s.tokenHashes.emplace_back(login(f[1]), f[2]);
    } else if (f[0] == "album") {
        need(6);
        if (!digits(f[2], 6, 6))
            throw std::runtime_error("bad album number");
        // The line gives the creation time before title and summary, the record after them. The
        // page id is the album's own number, not a random one, and the album counts as listed.
        s.albums.push_back(AlbumRecord{login(f[1]), f[2], f[4], f[5], number(f[3]), 0, f[2], true});
    } else if (f[0] == "photo") {
        need(9);
        PhotoRecord p;
        p.login = login(f[1]);
        p.albumNumber = f[2];
        // Going through a number drops leading zeros: "0042" becomes the id "42".
        p.photo.id = std::to_string(number(f[3]));
        p.created = number(f[4]);
        p.photo.size = static_cast<std::size_t>(number(f[5]));
        p.photo.filename = f[6];
        p.photo.contentType = f[7];
        p.photo.partHeaders = f[8];
        s.photos.push_back(std::move(p));
    } else {
        throw std::runtime_error("unknown record");
    }
}

} // namespace

Snapshot readStateFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    Snapshot snapshot;
    snapshot.digest = sha256Hex(text);
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        // Skipped lines are counted all the same, so the number in an error matches the file.
        if (line.empty())
            continue;
        try {
            readLine(fields(line), snapshot);
        } catch (const std::exception& e) {
            throw std::runtime_error("bad state file " + path + " at line " + std::to_string(lineNumber) +
                                     ": " + e.what());
        }
    }
    return snapshot;
}

} // namespace photoservice
