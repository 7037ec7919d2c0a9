/*
 * Feeds a list view with sections and the entries inside each, touching as few rows as it can on a
 * refresh. setSections compares the new titles with the shown ones, position by position; if they
 * differ, it resets and makes a new entry model per section, else it hands each section's entries
 * to the model already there. setEntries decides the same way by country code. Both models emit
 * rebuilt after a reset only, not after an update in place.
 */
#include "country_section_rows.h"

#include <algorithm>

namespace lumaris::app {
namespace {

QString entryCode(const QVariantMap &entry) { return entry.value(QStringLiteral("code")).toString(); }

} // namespace

// ---- the entries of one section

int CountryEntryRows::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_entries.size()); }

QVariant CountryEntryRows::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size() || role != EntryRole)
        return {};
    return m_entries[index.row()];
}

QHash<int, QByteArray> CountryEntryRows::roleNames() const { return {{EntryRole, "entry"}}; }

// With A and B shown, a new A and B in which just B's star differs sends one dataChanged for row
// 1, while B and A in swapped order resets the model.
void CountryEntryRows::setEntries(QList<QVariantMap> entries)
{
    // The sizes must be compared first: std::equal takes as many steps through m_entries as
    // entries has, and would run past the end of a shorter list.
    const bool sameCountries =
        entries.size() == m_entries.size()
        && std::equal(entries.cbegin(), entries.cend(), m_entries.cbegin(),
                      [](const QVariantMap &a, const QVariantMap &b) { return entryCode(a) == entryCode(b); });
    if (!sameCountries) {
        beginResetModel();
        m_entries = std::move(entries);
        endResetModel();
        emit rebuilt();
        return;
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i] == m_entries[i])
            continue;
        m_entries[i] = std::move(entries[i]);
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at, {EntryRole});
    }
}

// ---- the sections

int CountrySectionRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_sections.size());
}

QVariant CountrySectionRows::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_sections.size())
        return {};
    const Shown &s = m_sections[index.row()];
    switch (role) {
    case TitleRole:
        return s.title;
    case TitleTextRole:
        return s.titleText;
    case CountRole:
        return s.entries->rowCount();
    case EntriesRole:
        return QVariant::fromValue<QObject *>(s.entries);
    case LastRole:
        return index.row() == m_sections.size() - 1;
    default:
        return {};
    }
}

QHash<int, QByteArray> CountrySectionRows::roleNames() const
{
    return {{TitleRole, "title"}, {TitleTextRole, "titleText"}, {CountRole, "count"}, {EntriesRole, "entries"},
            {LastRole, "last"}};
}

void CountrySectionRows::setSections(const QList<SectionRow> &sections)
{
    const bool sameTitles =
        sections.size() == m_sections.size()
        && std::equal(sections.cbegin(), sections.cend(), m_sections.cbegin(),
                      [](const SectionRow &a, const Shown &b) { return a.title == b.title; });
    if (!sameTitles) {
        beginResetModel();
        // The views of the old sections go with the reset; their entries
        // only after them.
        for (const Shown &s : std::as_const(m_sections))
            s.entries->deleteLater();
        m_sections.clear();
        for (const SectionRow &row : sections) {
            // The new model is a child of this one, so it goes with it at the latest.
            auto *entries = new CountryEntryRows(this);
            entries->setEntries(row.entries);
            m_sections << Shown{row.title, row.titleText, entries};
        }
        endResetModel();
        emit rebuilt();
        return;
    }
    // The titles match in number and order here, so no row comes or goes and the last role cannot
    // change.
    for (qsizetype i = 0; i < sections.size(); ++i) {
        Shown &s = m_sections[i];
        // Read before setEntries replaces the list: going from 3 to 4 countries reports CountRole,
        // a mere reorder of 3 does not.
        const int countBefore = s.entries->rowCount();
        s.entries->setEntries(sections[i].entries);
        QList<int> changed;
        if (s.titleText != sections[i].titleText) {
            s.titleText = sections[i].titleText;
            changed << TitleTextRole;
        }
        if (s.entries->rowCount() != countBefore)
            changed << CountRole;
        if (!changed.isEmpty())
            emit dataChanged(index(int(i)), index(int(i)), changed);
    }
}

} // namespace lumaris::app
