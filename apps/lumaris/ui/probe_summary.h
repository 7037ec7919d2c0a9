#pragma once
// What the base-search modal tells after a search that found nothing: rows
// about what the probes saw and up to three tips, from the last race and the
// number of failed searches in a row.

#include "screen_services.h"

#include <QStringList>
#include <QVariantMap>

namespace lumaris::app {

struct ProbeRow {
    QString key;                // "row_checked", "row_clock", ...
    QVariantMap args;
    std::optional<int> count;   // handed to the plural translation under countName
    QString countName;
    bool problem = false;
};

struct ProbeSummary {
    QList<ProbeRow> rows;
    QStringList tips;           // tip names, at most three
};

ProbeSummary summarizeProbes(const RaceResult &race, int failedSearches);

} // namespace lumaris::app
