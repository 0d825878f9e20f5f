#include "service_state.h"

#include "state_import.h"
#include "web_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace photoservice {

namespace fs = std::filesystem;

namespace {

// A "state" file of an earlier version is taken over in one transaction and then renamed to
// "state.imported". The store remembers the file's digest, so a crash between the two steps does not
// import it twice.
void importStateFile(const ServiceState& service, Store& target) {
    const fs::path state = fs::path(service.options.dataDir) / "state";
    std::error_code ec;
    if (!fs::exists(state, ec))
        return;
    try {
        Snapshot snapshot = readStateFile(state.string());
        if (service.options.keepPhotoBytes) {
            for (auto& p : snapshot.photos) {
                std::ifstream bytes(service.photoFile(p.photo.id), std::ios::binary);
                p.photo.bytes.assign(std::istreambuf_iterator<char>(bytes), {});
            }
        }
        target.import(snapshot);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "; nothing was imported. Fix or move the file " +
                                 state.string() + " and start again");
    }
    fs::rename(state, fs::path(service.options.dataDir) / "state.imported", ec);
    if (ec)
        throw std::runtime_error("imported " + state.string() + " but cannot rename it: " + ec.message());
}

// Removes the file when no one holds its lock (see ImageSink in uploads.cpp), taking the lock first so the
// file cannot come into use while it goes; stillUnused() is asked again under the lock. False when the file
// is in use or already gone.
bool removeIfUnlocked(const fs::path& file, const std::function<bool()>& stillUnused) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillUnused())
        removed = ::unlink(file.c_str()) == 0;
    ::close(fd);
    return removed;
}

// An upload that was cut off by a crash leaves a ".part" file, or a photo file whose record was never
// committed; neither is reachable, so both go. The same files of an upload in progress, in this folder's
// other processes, are locked by them until their record is committed: a file that is locked stays, and a
// photo file's record is looked for again once its lock is taken. When other processes share the records
// from other machines, whose locks a network filesystem may not carry, only files older than an hour go.
void removeUnfinishedFiles(const ServiceState& service, Store& records) {
    const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(service.photoDir(), ec)) {
        const std::string name = entry.path().filename().string();
        const auto dot = name.find('.');
        const std::string stem = name.substr(0, dot);
        const bool partial = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
        const bool orphan = !partial && dot != std::string::npos && name.substr(dot) == ".jpg" &&
                            isPhotoId(stem) && !records.photoExists(stem);
        if (!partial && !orphan)
            continue;
        std::error_code timeError;
        if (records.shared() && entry.last_write_time(timeError) > oldest)
            continue;
        removeIfUnlocked(entry.path(), [&] { return partial || !records.photoExists(stem); });
    }
}

// Renditions ("<id>-<size>.jpg") and public copies ("<id>", "<id>-with-metadata") of photos whose records are
// gone: left by a delete that a crash cut short after its record went. Nothing reaches them; they only take
// space. When other processes share the records, only files older than an hour go, as a rendition being made
// for a photo that is still being committed elsewhere is younger.
void removeOrphans(const fs::path& folder, Store& records) {
    const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string id = name.substr(0, name.find('-'));
        if (!isPhotoId(id) || records.photoExists(id))
            continue;
        std::error_code fileError;
        if (records.shared() && entry.last_write_time(fileError) > oldest)
            continue;
        fs::remove(entry.path(), fileError);
    }
}

// The renditions and the public originals are written to hidden temporaries (".<name>…") and renamed into
// place within seconds; one a crash left behind is found by its age, since an hour-old temporary is no
// write in progress anywhere.
void removeStaleTemporaries(const fs::path& folder) {
    const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code fileError;
        if (entry.path().filename().string().front() == '.' && entry.is_regular_file(fileError) &&
            entry.last_write_time(fileError) < oldest && !fileError)
            fs::remove(entry.path(), fileError);
    }
}

} // namespace

ServiceState::ServiceState(PhotoService::Options o)
    : options(std::move(o)),
      renditions(options.dataDir.empty() ? std::string()
                                         : (fs::path(options.dataDir) / "renditions").string()) {}

void ServiceState::ensureLoaded() {
    if (store)
        return;
    if (!options.dataDir.empty()) {
        std::error_code ec;
        fs::create_directories(photoDir(), ec);
        if (ec)
            throw std::runtime_error("cannot create data directory " + options.dataDir + ": " + ec.message());
        fs::permissions(options.dataDir, fs::perms::owner_all, ec);
    }
    std::unique_ptr<Store> opened;
    try {
        if (!options.database.empty())
            opened = openPostgresStore(options.database);
        else
            opened = openSqliteStore(options.dataDir.empty()
                                         ? std::string()
                                         : (fs::path(options.dataDir) / "veror.sqlite3").string());
    } catch (const StoreError& e) {
        throw std::runtime_error(e.what());
    }
    if (!options.dataDir.empty()) {
        importStateFile(*this, *opened);
        removeUnfinishedFiles(*this, *opened);
        removeStaleTemporaries(fs::path(options.dataDir) / "renditions");
        removeStaleTemporaries(publicOriginalsDir());
        removeOrphans(fs::path(options.dataDir) / "renditions", *opened);
        removeOrphans(publicOriginalsDir(), *opened);
    }
    // Behind a TLS-terminating proxy the session cookie must never travel over plain http; on the
    // loopback default the program's browser signs in over http, so the cookie stays usable there.
    AccountSettings settings;
    settings.clientId = options.clientId;
    settings.clientName = options.clientName;
    settings.secureCookies = startsWithNoCase(options.publicUrl, "https://");
    settings.signUpOpen = options.signUpOpen;
    settings.limits.hashSlots = options.hashSlots;
    accounts = std::make_unique<Accounts>(*opened, std::move(settings));
    store = std::move(opened);
}

void ServiceState::removePhotoFiles(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        // The photo's own file first: once it is gone, no request that found the record a moment ago can
        // render or copy it again.
        if (!options.dataDir.empty()) {
            std::error_code ec;
            fs::remove(photoFile(id), ec);
        }
        publicOriginals.remove(id, publicOriginalsDir());
        renditions.remove(id);
    }
}

std::optional<std::string> ServiceState::tokenOwner(const Request& r) const {
    const std::string line = r.header("Authorization");
    if (!startsWithNoCase(line, "OAuth "))
        return std::nullopt;
    std::string token = line.substr(6);
    token.erase(0, token.find_first_not_of(' '));
    if (token.empty())
        return std::nullopt;
    return accounts->tokenOwner(token);
}

std::optional<Reply> ServiceState::checkOwner(const Request& r, const std::string& login) const {
    const auto owner = tokenOwner(r);
    if (!owner) {
        Reply refused = Reply::text(401, "invalid or missing OAuth token");
        refused.headers.emplace_back("WWW-Authenticate", "OAuth realm=\"veror\"");
        return refused;
    }
    if (*owner != login)
        return Reply::text(403, "the token belongs to another user");
    return std::nullopt;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(std::int64_t seconds) {
    return utcTime(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

bool isPhotoId(const std::string& s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isdigit(c) || (c >= 'a' && c <= 'z');
    });
}

bool isCanonicalAlbumNumber(const std::string& s) {
    return s.size() == 6 && s.front() != '0' &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace photoservice
