/*
 * Turns the optional records behind the block, update and base-search interfaces into plain
 * strings, lists and maps that QML can bind to. Each getter asks the implementing service again
 * through the virtual accessors, so nothing is cached here and a missing record reads as an empty
 * value.
 */
#include "screen_services.h"

#include "probe_summary.h"

namespace lumaris::app {

QString BlockNotices::scopeName() const
{
    const auto n = notice();
    return n ? api::apiBlockScopeName(n->scope) : QString();
}

QString BlockNotices::message() const
{
    // No notice and a notice without a message both read as empty; blocked() tells them apart.
    const auto n = notice();
    return n && n->message ? *n->message : QString();
}

QString UpdateVerdicts::bannerKind() const
{
    if (!verdict())
        return {};
    // The order ranks the banners: an offer shown together with a required status reads
    // "available", not "required".
    if (status() == api::UpdateStatus::mandatory)
        return QStringLiteral("mandatory");
    if (offerShown())
        return QStringLiteral("available");
    if (status() == api::UpdateStatus::required)
        return QStringLiteral("required");
    return {};
}

QString UpdateVerdicts::currentVersion() const
{
    const auto v = verdict();
    return v ? v->current : QString();
}

QString UpdateVerdicts::latestVersion() const
{
    const auto v = verdict();
    return v ? v->latest : QString();
}

QString BaseSearch::searchingTitleKey() const
{
    return trigger() == BaseTrigger::start ? QStringLiteral("base.searching") : QStringLiteral("base.reconnecting");
}

QVariantList BaseSearch::summaryRows() const
{
    QVariantList rows;
    const auto race = lastRace();
    if (!race)
        return rows;
    for (const ProbeRow &row : summarizeProbes(*race, failedSearches()).rows) {
        QVariantMap m{{QStringLiteral("key"), row.key},
                      {QStringLiteral("args"), row.args},
                      {QStringLiteral("countName"), row.countName},
                      {QStringLiteral("problem"), row.problem}};
        // Without a count the key stays out of the map, so QML reads undefined rather than 0.
        if (row.count)
            m.insert(QStringLiteral("count"), *row.count);
        rows << m;
    }
    return rows;
}

QStringList BaseSearch::tips() const
{
    const auto race = lastRace();
    return race ? summarizeProbes(*race, failedSearches()).tips : QStringList();
}

} // namespace lumaris::app
