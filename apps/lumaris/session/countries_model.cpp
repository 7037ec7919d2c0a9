/*
 * Presents the countries of the current session snapshot as a Qt list, narrowed by a search query.
 * Snapshots arrive two ways: start() and refresh() take those the session manager returns, and
 * onSession() receives those the manager announces, whoever asked for the fetch. Both ways store
 * into m_snapshot and end in notify(), which rebuilds m_rows and emits changed(). setForeground()
 * runs the timer behind refreshIfOlder(), which does nothing until start() has been called.
 */
#include "countries_model.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kCountriesModelLog(QStringLiteral("app.countries"));

bool sameSnapshot(const api::SessionSnapshot &a, const api::SessionSnapshot &b)
{
    return a.fetchedAt == b.fetchedAt && a.source == b.source && a.config == b.config;
}

} // namespace

QString countriesPhaseName(CountriesPhase phase)
{
    switch (phase) {
    case CountriesPhase::idle:
        return QStringLiteral("idle");
    case CountriesPhase::loading:
        return QStringLiteral("loading");
    case CountriesPhase::ready:
        return QStringLiteral("ready");
    case CountriesPhase::failed:
        return QStringLiteral("failed");
    }
    // Reached only by a value outside the enum. Without a default label the compiler can warn when
    // a new phase has no case.
    return {};
}

CountriesModel::CountriesModel(SessionManager &sessions, Clock &clock, QObject *parent)
    : QAbstractListModel(parent), m_sessions(sessions), m_clock(&clock)
{
    // The hook is a single slot: assigning it replaces any handler set before.
    m_sessions.hooks().onSession = [this](const api::SessionSnapshot &s) { onSession(s); };
}

CountriesModel::~CountriesModel()
{
    // The timer callback and the hook both capture this, so both are detached before the members
    // go away.
    m_timer.cancel();
    m_sessions.hooks().onSession = nullptr;
}

QString CountriesModel::lastErrorText() const
{
    return m_lastError ? api::describeApiError(m_lastError) : QString();
}

QString CountriesModel::sourceName() const
{
    return m_snapshot ? api::sessionSourceName(m_snapshot->source) : QString();
}

void CountriesModel::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    notify();
}

void CountriesModel::notify()
{
    // Rows may change only between the two reset calls, or attached views would hold stale
    // indexes. changed() comes last so that readers of count see the new rows.
    beginResetModel();
    m_rows = filtered();
    endResetModel();
    emit changed();
}

QList<api::CountryInfo> CountriesModel::filtered() const
{
    if (!m_snapshot)
        return {};
    // " DE " becomes "de" and matches the code "DE" as well as the name "Sweden". A query of
    // blanks alone shows the full list.
    const QString q = m_query.trimmed().toLower();
    if (q.isEmpty())
        return m_snapshot->config.countries;
    QList<api::CountryInfo> out;
    for (const auto &c : m_snapshot->config.countries)
        if (c.code.toLower().contains(q) || c.name.toLower().contains(q))
            out << c;
    return out;
}

QCoro::Task<> CountriesModel::start()
{
    m_started = true;
    // loadCached() does not fire onSession, so the snapshot is stored here, and the old list shows
    // while the network fetch runs.
    if (auto cached = co_await m_sessions.loadCached()) {
        m_snapshot = std::move(cached);
        notify();
    }
    co_await refresh();
}

QCoro::Task<> CountriesModel::refresh()
{
    m_phase = CountriesPhase::loading;
    m_lastError = nullptr;
    notify();
    try {
        // fetch() fires onSession before it returns, so the rows are already new by now; what
        // remains is to leave the loading phase.
        m_snapshot = co_await m_sessions.fetch();
        m_phase = CountriesPhase::ready;
    } catch (const api::ApiException &e) {
        if (api::isBlockedAnswer(e)) {
            const auto scope = api::blockScopeOf(dynamic_cast<const api::ApiHttpException &>(e));
            kCountriesModelLog.info(QStringLiteral("refresh: blocked by the server (%1)").arg(api::apiBlockScopeName(*scope)));
        } else {
            kCountriesModelLog.severe(QStringLiteral("refresh failed: %1").arg(e.toString()));
        }
        m_lastError = std::current_exception();
        // failed means there is nothing to show. ready together with m_lastError means an earlier
        // list is still on screen after a failed refresh.
        m_phase = m_snapshot ? CountriesPhase::ready : CountriesPhase::failed;
    } catch (const std::exception &e) {
        // Not an API error (a bug or a store failure): the list must still
        // leave its loading state, or no refresh would ever run again.
        kCountriesModelLog.severe(QStringLiteral("refresh failed: %1").arg(describeError(e)), e);
        m_lastError = std::current_exception();
        m_phase = m_snapshot ? CountriesPhase::ready : CountriesPhase::failed;
    }
    notify();
}

QCoro::Task<> CountriesModel::refreshIfOlder(Duration maxAge)
{
    if (!m_started || m_phase == CountriesPhase::loading)
        co_return;
    if (m_hold && m_hold())
        co_return;
    // A list from the cache is refreshed whatever its age. A network list 20 minutes old passes
    // the 30 minute limit but not the 15 minute one used on resume.
    if (m_snapshot && m_snapshot->source == api::SessionSource::network && m_clock->now() - m_snapshot->fetchedAt < maxAge)
        co_return;
    kCountriesModelLog.info(QStringLiteral("list is older than %1 min; refreshing")
                  .arg(std::chrono::duration_cast<std::chrono::minutes>(maxAge).count()));
    co_await refresh();
}

void CountriesModel::setForeground(bool foreground)
{
    // Cancelling first keeps repeated calls with true from leaving two timers running.
    m_timer.cancel();
    if (!foreground)
        return;
    m_timer = m_clock->schedulePeriodic(kForegroundPeriod,
                                        [this] { spawn(refreshIfOlder(kForegroundMaxAge), kCountriesModelLog, QStringLiteral("list refresh")); });
    spawn(refreshIfOlder(kResumeMaxAge), kCountriesModelLog, QStringLiteral("list refresh"));
}

void CountriesModel::onSession(const api::SessionSnapshot &snapshot)
{
    // Skips a second model reset when the same snapshot is announced again.
    if (m_snapshot && sameSnapshot(*m_snapshot, snapshot))
        return;
    m_snapshot = snapshot;
    // While loading, refresh() is still running and sets the final phase itself.
    if (m_phase != CountriesPhase::loading)
        m_phase = CountriesPhase::ready;
    notify();
}

void CountriesModel::refreshNow()
{
    spawn(refresh(), kCountriesModelLog, QStringLiteral("list refresh"));
}

int CountriesModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant CountriesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const api::CountryInfo &c = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return c.name;
    case CodeRole:
        return c.code;
    case ServersRole:
        return c.servers;
    case ContinentRole:
        return c.continent.value_or(QString());
    case TcpRole:
        return c.tcp;
    case UdpRole:
        return c.udp;
    case UptimeRole:
        // An unset value becomes an invalid QVariant, which QML sees as undefined rather than 0.
        return c.uptime ? QVariant(*c.uptime) : QVariant();
    case BestRttRole:
        return c.bestRttMs ? QVariant(*c.bestRttMs) : QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> CountriesModel::roleNames() const
{
    return {{CodeRole, "code"}, {NameRole, "name"}, {ServersRole, "servers"}, {ContinentRole, "continent"},
            {TcpRole, "tcp"}, {UdpRole, "udp"}, {UptimeRole, "uptime"}, {BestRttRole, "bestRttMs"}};
}

} // namespace lumaris::app
