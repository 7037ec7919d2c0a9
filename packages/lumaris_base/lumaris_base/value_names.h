#pragma once
// Tables of an enumeration's values and the names files and settings store
// them under.

#include <QLatin1String>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace lumaris {

template <class E, std::size_t N> using ValueNames = std::array<std::pair<E, const char *>, N>;

// The name of `value`, empty when the table has none.
template <class E, std::size_t N> QString nameInTable(const ValueNames<E, N> &table, E value)
{
    for (const auto &[v, name] : table)
        if (v == value)
            return QString::fromLatin1(name);
    return {};
}

// The value of an exact name, or none.
template <class E, std::size_t N> std::optional<E> valueInTable(const ValueNames<E, N> &table, const QString &name)
{
    for (const auto &[v, n] : table)
        if (name == QLatin1String(n))
            return v;
    return std::nullopt;
}

} // namespace lumaris
