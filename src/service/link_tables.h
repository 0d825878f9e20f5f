#pragma once

#include <QString>

#include <vector>

namespace kvorbel {

// One table of links: entries 1 to 9999 (there is no entry 0); an empty text means no link.
class LinkTable {
public:
    static constexpr int kCapacity = 9999;

    LinkTable() : entries_(kCapacity + 1) {}

    static bool inRange(int k) { return k >= 1 && k <= kCapacity; }

    // Entry k, or an empty text for a number outside 1..9999.
    const QString& at(int k) const { return inRange(k) ? entries_[static_cast<size_t>(k)] : empty_; }

    // Stores a link; a number outside 1..9999 stores nothing. Returns whether it was stored.
    bool set(int k, const QString& value) {
        if (!inRange(k))
            return false;
        entries_[static_cast<size_t>(k)] = value;
        return true;
    }

    void clear() {
        for (QString& e : entries_)
            e.clear();
    }

private:
    std::vector<QString> entries_;
    QString empty_;
};

} // namespace kvorbel
