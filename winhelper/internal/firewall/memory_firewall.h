#pragma once
// The firewall as a model in memory, for tests: it keeps the installed sets,
// counts the transactions, can be told to fail the next one, and decides on
// packets the way the installed filters would.

#include "firewall/firewall.h"

#include <QMap>

#include <optional>

namespace lumaris::helper::firewall {

class MemoryFirewall final : public Firewall {
public:
    void replace(const FilterSet &set) override;
    void remove(const QString &setName) override;
    Swept sweep(const QStringList &setNames) override;

    // The installed set of that name, or none.
    std::optional<FilterSet> installed(const QString &setName) const;
    // Whether the packet passes every installed set.
    bool passes(const Packet &p) const;

    // Transactions sent so far (replace and remove; failed ones too).
    int transactions = 0;
    // The next transaction fails with this text (and changes nothing).
    std::optional<QString> failNext;
    // Sets "left by an earlier run", which only a sweep removes.
    QStringList leftOver;

private:
    QMap<QString, FilterSet> m_sets;
};

} // namespace lumaris::helper::firewall
