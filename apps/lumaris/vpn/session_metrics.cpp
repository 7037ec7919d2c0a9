/*
 * Names session ends, causes and sighting times, and builds verdict texts, verdict objects and
 * attempt records. The cause table ties each cause to its name and its end kind, so a verdict
 * holds no end of its own: it is looked up from the cause whenever the verdict is written out, and
 * the two cannot disagree.
 */
#include "session_metrics.h"

#include <array>
#include <utility>

namespace lumaris::app {

namespace {

// A value without a row gives "?" and no error, so a new enum value needs a row in its table.
template <class E, size_t N> QString nameIn(const std::array<std::pair<E, const char *>, N> &table, E value)
{
    for (const auto &[v, name] : table)
        if (v == value)
            return QString::fromLatin1(name);
    return QStringLiteral("?");
}

constexpr std::array<std::pair<SessionEnd, const char *>, 3> kSessionEnds{{
    {SessionEnd::user, "user"},
    {SessionEnd::lost, "lost"},
    {SessionEnd::appClosed, "appClosed"},
}};
constexpr std::array<std::pair<CauseEnd, const char *>, 4> kCauseEnds{{
    {CauseEnd::user, "user"},
    {CauseEnd::external, "external"},
    {CauseEnd::lost, "lost"},
    {CauseEnd::appClosed, "appClosed"},
}};
// Each cause with the end kind it carries.
struct CauseRow {
    SessionCause cause;
    const char *name;
    CauseEnd end;
};
// The count must match the rows: a smaller one does not compile, and a larger one adds zeroed rows
// with a null name.
constexpr std::array<CauseRow, 12> kCauses{{
    {SessionCause::app, "app", CauseEnd::user},
    {SessionCause::notification, "notification", CauseEnd::external},
    {SessionCause::revoked, "revoked", CauseEnd::external},
    {SessionCause::swiped, "swiped", CauseEnd::external},
    {SessionCause::retryExhausted, "retryExhausted", CauseEnd::lost},
    {SessionCause::authFailed, "authFailed", CauseEnd::lost},
    {SessionCause::engineExit, "engineExit", CauseEnd::lost},
    {SessionCause::engineDied, "engineDied", CauseEnd::lost},
    {SessionCause::helperGone, "helperGone", CauseEnd::lost},
    {SessionCause::other, "other", CauseEnd::lost},
    {SessionCause::killed, "killed", CauseEnd::appClosed},
    {SessionCause::unknown, "unknown", CauseEnd::appClosed},
}};
constexpr std::array<std::pair<SeenWhen, const char *>, 3> kSeen{{
    {SeenWhen::live, "live"},
    {SeenWhen::late, "late"},
    {SeenWhen::later, "later"},
}};

} // namespace

QString sessionEndName(SessionEnd end) { return nameIn(kSessionEnds, end); }
QString causeEndName(CauseEnd end) { return nameIn(kCauseEnds, end); }
QString seenWhenName(SeenWhen seen) { return nameIn(kSeen, seen); }

QString sessionCauseName(SessionCause cause)
{
    for (const auto &row : kCauses)
        if (row.cause == cause)
            return QString::fromLatin1(row.name);
    return QStringLiteral("?");
}

CauseEnd causeEndOf(SessionCause cause)
{
    for (const auto &row : kCauses)
        if (row.cause == cause)
            return row.end;
    // A cause without a row counts as lost, while its name reads "?".
    return CauseEnd::lost;
}

// A revoked session seen live reads "external/revoked/live".
QString EndVerdict::toString() const
{
    return causeEndName(causeEndOf(cause)) + QLatin1Char('/') + sessionCauseName(cause) + QLatin1Char('/')
           + seenWhenName(seen);
}

Json EndVerdict::toJson() const
{
    Json j = Json::object();
    j["end"] = lumaris::toJson(causeEndName(causeEndOf(cause)));
    j["cause"] = lumaris::toJson(sessionCauseName(cause));
    j["seen"] = lumaris::toJson(seenWhenName(seen));
    return j;
}

// Copies what describes the server and the outcome; the candidate's profile text, credentials and
// coordinates are not copied into fields of the record.
AttemptRecord AttemptRecord::fromAttempt(const vpn::ConnectAttempt &attempt)
{
    const vpn::ServerCandidate &c = attempt.candidate;
    AttemptRecord r;
    // candidateFromAttemptRecord later splits this text at "://" to get the protocol and endpoint
    // back, so the two must stay in step.
    r.server = c.toString();
    r.hash = c.hash;
    r.attempt = c.attempt;
    r.total = c.total;
    r.outcome = vpn::enumName(attempt.outcome);
    r.city = c.city;
    r.isp = c.isp;
    r.region = c.region;
    r.connectionType = c.connectionType;
    r.uptime = c.uptime;
    r.rttMs = c.rttMs;
    // An empty country is stored as none, so readers need only one check for a missing country.
    r.country = c.country.isEmpty() ? std::nullopt : std::optional<QString>(c.country);
    return r;
}

} // namespace lumaris::app
