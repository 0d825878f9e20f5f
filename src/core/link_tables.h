#pragma once

#include <QString>

#include <vector>

namespace kvorbel {

// One table of links: entries 1 to 9999 (there is no entry 0); an empty text means no link.
// Only the entries up to the highest one stored take memory, so five empty tables cost nothing
// while the program waits.
class LinkTable {
public:
    static constexpr int kCapacity = 9999;

    static bool inRange(int k) { return k >= 1 && k <= kCapacity; }

    // Entry k, or an empty text for a number outside 1..9999 or not stored. The reference is
    // valid until the next set().
    const QString& at(int k) const {
        return inRange(k) && static_cast<size_t>(k) < entries_.size() ? entries_[static_cast<size_t>(k)]
                                                                      : empty_;
    }

    // Stores a link; a number outside 1..9999 stores nothing. Returns whether it was stored.
    bool set(int k, const QString& value) {
        if (!inRange(k))
            return false;
        if (static_cast<size_t>(k) >= entries_.size())
            entries_.resize(static_cast<size_t>(k) + 1);
        entries_[static_cast<size_t>(k)] = value;
        return true;
    }

    void clear() { entries_.clear(); }

private:
    std::vector<QString> entries_;
    QString empty_;
};

} // namespace kvorbel
