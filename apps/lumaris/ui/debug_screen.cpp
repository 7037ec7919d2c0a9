/*
 * Turns the debug tools, the usage meter and the log lines into maps, lists and strings that two
 * developer screens can bind. Meter data is copied from the reporter into UsageMeterFacts, made
 * into label and value rows, and then into a QVariantList. Actions and settings run as coroutines
 * that hold a QPointer to the screen and check it after the wait before they touch its members.
 * m_running lets one action through at a time; settings are not held back by it. The log viewer
 * keeps a line count and fetches the lines afresh for each call.
 */
#include "debug_screen.h"

#include "debug/debug_tools.h"
#include "metrics/usage_reporter.h"

#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <cmath>

namespace lumaris::app {
namespace {

const Logger kDebugScreenLog(QStringLiteral("app.debug"));

constexpr qsizetype kResultLimit = 160;
constexpr qsizetype kResultKept = 157;

const QString kUnknownValue = QStringLiteral("?");

QVariantMap rowMap(const QString &label, const QString &value)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

QVariantList rowList(const InfoRows &rows)
{
    QVariantList list;
    for (const auto &[label, value] : rows)
        list << rowMap(label, value);
    return list;
}

// Calls format only when there is a value, so a field absent from the answer reads "?" and stays
// distinct from a real 0.
template <class T, class F> QString orUnknown(const std::optional<T> &value, F format)
{
    return value ? format(*value) : kUnknownValue;
}

QString wholeText(qint64 n) { return QString::number(n); }

// Hours with one decimal when they have a fraction, else without.
QString hoursText(double hours)
{
    // 3.0 equals its floor and prints as "3"; 2.5 does not, and goes to formatDecimal with one
    // decimal.
    return hours == std::floor(hours) ? QString::number(qint64(hours)) : formatDecimal(hours, 1);
}

QString elapsedSecondsText(qint64 seconds) { return formatElapsed(std::chrono::seconds(seconds)); }

} // namespace

QString debugResultText(const Json &value)
{
    const QString text = toJsonText(value);
    // The limit itself still fits: 160 characters stay whole, while 161 become 157 plus the
    // ellipsis, 158 in all.
    if (text.size() <= kResultLimit)
        return text;
    return text.left(kResultKept) + QStringLiteral("…");
}

// The zone can move the date as well as the hour: 23:30 UTC reads as 01:30 of the next day at
// UTC+2.
QString formatLocalMinute(Instant at, const QTimeZone &zone)
{
    return at.toDateTimeUtc().toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Copies the reporter's state, so that usageMeterRows needs no live reporter and can work on facts
// filled in by hand.
UsageMeterFacts usageMeterFacts(const UsageReporter &reporter)
{
    UsageMeterFacts facts;
    facts.installedAt = reporter.installedAt();
    facts.answer = reporter.answer();
    facts.paused = reporter.paused();
    facts.answeredAt = reporter.answeredAt();
    facts.lastError = reporter.lastError();
    facts.nextTry = reporter.nextTryAt();
    facts.pending = reporter.hasPending();
    facts.ledgerDays = reporter.ledger().days();
    return facts;
}

// Rows come out in the order they are shown. Facts with no answer, no error and no ledger days
// give four: installed, mode ("no answer yet"), unreported, and ledger ("no usage yet").
InfoRows usageMeterRows(const UsageMeterFacts &facts, const QTimeZone &zone)
{
    InfoRows rows;
    rows.append({QStringLiteral("installed"), formatLocalMinute(facts.installedAt, zone)});
    const auto &answer = facts.answer;
    if (!answer) {
        rows.append({QStringLiteral("mode"), QStringLiteral("no answer yet")});
    } else {
        // The mode comes first and the notes follow it, parted by commas, so one row can say both
        // "not tracked" and "paused until the next start".
        QStringList mode{answer->mode};
        if (answer->tracked == false)
            mode << QStringLiteral("not tracked");
        if (facts.paused)
            mode << QStringLiteral("paused until the next start");
        rows.append({QStringLiteral("mode"), mode.join(QStringLiteral(", "))});
        rows.append({QStringLiteral("metered"),
                     orUnknown(answer->metered, [](bool m) { return m ? QStringLiteral("yes") : QStringLiteral("no"); })});
        // A gate with 2 of 5 days and 3 of 10 hours reads "2 / 5 days · 3 / 10 h"; an answer
        // without a gate gets no such row.
        if (const auto &gate = answer->gate)
            rows.append({QStringLiteral("gate"), QStringLiteral("%1 / %2 days · %3 / %4 h")
                                                     .arg(orUnknown(gate->days, wholeText), orUnknown(gate->needDays, wholeText),
                                                          orUnknown(gate->hours, hoursText),
                                                          orUnknown(gate->needHours, hoursText))});
        if (const auto &today = answer->today) {
            // When the answer carries no limits, an empty UsageLimits stands in, so the used
            // amounts still show, with "?" for each limit that is not set.
            const api::UsageLimits limits = answer->limits.value_or(api::UsageLimits{});
            rows.append({QStringLiteral("today ") + today->day,
                         QStringLiteral("%1 / %2 · %3 / %4 · %5 / %6 connects")
                             .arg(elapsedSecondsText(today->seconds), orUnknown(limits.seconds, elapsedSecondsText),
                                  formatBytes(today->bytes), orUnknown(limits.bytes, formatBytes),
                                  wholeText(today->connects), orUnknown(limits.connects, wholeText))});
        }
        rows.append({QStringLiteral("exhausted"),
                     answer->exhausted.isEmpty() ? QStringLiteral("none") : answer->exhausted.join(QStringLiteral(", "))});
    }
    if (facts.answeredAt)
        rows.append({QStringLiteral("answered"), formatLocalMinute(*facts.answeredAt, zone)});
    // The next try is shown only as part of an error; without lastError, a set nextTry adds
    // nothing.
    if (facts.lastError) {
        QString text = *facts.lastError;
        if (facts.nextTry)
            text += QStringLiteral(" (next try %1)").arg(formatLocalMinute(*facts.nextTry, zone));
        rows.append({QStringLiteral("last error"), text});
    }
    rows.append({QStringLiteral("unreported"), facts.pending ? QStringLiteral("yes") : QStringLiteral("no")});
    if (facts.ledgerDays.isEmpty())
        rows.append({QStringLiteral("ledger"), QStringLiteral("no usage yet")});
    // The ledger counts milliseconds and the text takes whole seconds, so the rest is dropped:
    // 1999 ms counts as 1 second.
    for (const UsageBucket &day : facts.ledgerDays)
        rows.append({QStringLiteral("ledger ") + day.day, QStringLiteral("%1 · %2 · %3 connects")
                                                              .arg(elapsedSecondsText(day.ms / 1000), formatBytes(day.bytes),
                                                                   wholeText(day.connects))});
    return rows;
}

// ---- debug screen ----

void DebugScreen::setRoot(AppRoot *root)
{
    // Setting the same root again must stop here, or the signals below would be connected a second
    // time and each change announced twice.
    if (root == m_root)
        return;
    if (m_root)
        disconnect(m_root, nullptr, this, nullptr);
    m_root = root;
    // The build's rows are read once, when the screen is made.
    m_buildRows = root ? rowList(root->identityReport()) : QVariantList{};
    // Tools and reporter may each be null: without tools sections() is empty, and without a
    // reporter meterRows() is. The meter listens to the ledger too, because its rows show the
    // ledger's days.
    if (DebugTools *tools = root ? root->debugTools() : nullptr) {
        connect(tools, &DebugTools::settingsChanged, this, &DebugScreen::changed);
        if (UsageReporter *reporter = tools->context().usageReporter) {
            connect(reporter, &UsageReporter::changed, this, &DebugScreen::meterChanged);
            connect(&reporter->ledger(), &UsageLedger::changed, this, &DebugScreen::meterChanged);
        }
    }
    emit changed();
    // meterRows is bound to this signal alone, so changed() would not refresh it. In turn, a usage
    // update does not make the view read all settings and actions again.
    emit meterChanged();
}

QVariantList DebugScreen::meterRows() const
{
    DebugTools *tools = m_root ? m_root->debugTools() : nullptr;
    if (!tools || !tools->context().usageReporter)
        return {};
    return rowList(usageMeterRows(usageMeterFacts(*tools->context().usageReporter)));
}

// Built anew on each read, with groups in the order of debugGroups() and items in the order of
// their tables. A group with neither settings nor actions is left out.
QVariantList DebugScreen::sections() const
{
    DebugTools *tools = m_root ? m_root->debugTools() : nullptr;
    if (!tools)
        return {};
    QVariantList sections;
    for (DebugGroup group : debugGroups()) {
        QVariantList settings;
        for (const DebugSetting &setting : debugSettingTable())
            if (setting.group == group)
                settings << QVariantMap{{QStringLiteral("id"), setting.id},
                                        {QStringLiteral("options"), setting.options},
                                        {QStringLiteral("value"), tools->value(setting)},
                                        {QStringLiteral("inForce"), tools->inForce(setting.id)}};
        QVariantList actions;
        for (const DebugAction &action : debugActionTable())
            if (action.group == group)
                actions << QVariantMap{{QStringLiteral("id"), action.id},
                                       {QStringLiteral("icon"), action.icon},
                                       {QStringLiteral("destructive"), action.destructive}};
        if (settings.isEmpty() && actions.isEmpty())
            continue;
        sections << QVariantMap{{QStringLiteral("group"), debugGroupName(group)},
                                {QStringLiteral("settings"), settings},
                                {QStringLiteral("actions"), actions}};
    }
    return sections;
}

// An id that findDebugAction does not know counts as not destructive.
bool DebugScreen::isDestructive(const QString &id) const
{
    const DebugAction *action = findDebugAction(id);
    return action && action->destructive;
}

// A QCoro task runs at once up to its first wait, so m_running is set before this call returns and
// a second tap is refused.
void DebugScreen::run(const QString &id)
{
    if (m_running || !m_root || !m_root->debugTools())
        return;
    spawn(runTask(id), kDebugScreenLog, QStringLiteral("debug action from the screen"));
}

// Needs a root with debug tools, which run() has checked. The id is taken by value because the
// coroutine can outlive the caller's string.
QCoro::Task<> DebugScreen::runTask(QString id)
{
    // These locals live in the coroutine's frame and stay readable when the screen is destroyed
    // during the wait. That is why the text below is built from root and not from the member
    // m_root.
    QPointer<DebugScreen> self(this);
    QPointer<AppRoot> root = m_root;
    DebugTools *tools = m_root->debugTools();
    m_running = id;
    emit changed();
    QString text;
    try {
        // The call is inside the try as well as the wait, so an error thrown at either point ends
        // up as the "debug.failed" text.
        QCoro::Task<Json> running = tools->run(id);
        const Json answer = co_await std::move(running);
        text = root ? root->ui()->tr(QStringLiteral("debug.done")) + QStringLiteral(": ") + debugResultText(answer) : QString();
    } catch (const std::exception &e) {
        text = root ? root->ui()->tr(QStringLiteral("debug.failed")) + QStringLiteral(": ") + describeError(e) : QString();
    }
    if (!self)
        co_return;
    // Reached after success and failure alike; if m_running stayed set, run() would refuse every
    // later action.
    m_running.reset();
    emit changed();
    showText(text);
}

void DebugScreen::choose(const QString &id, const QString &option)
{
    if (!m_root || !m_root->debugTools())
        return;
    spawn(chooseTask(id, option), kDebugScreenLog, QStringLiteral("debug setting from the screen"));
}

QCoro::Task<> DebugScreen::chooseTask(QString id, QString option)
{
    QPointer<DebugScreen> self(this);
    DebugTools *tools = m_root->debugTools();
    // There are three outcomes: true shows no message, false shows "debug.busy", and an exception
    // fills failure. failure is tested first, since ok is still false after an exception and would
    // otherwise read as busy.
    bool ok = false;
    QString failure;
    try {
        QCoro::Task<bool> setting = tools->set(id, option);
        ok = co_await std::move(setting);
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!self)
        co_return;
    // The chips follow the stored value.
    emit changed();
    if (!failure.isEmpty())
        showText(m_root->ui()->tr(QStringLiteral("debug.failed")) + QStringLiteral(": ") + failure);
    else if (!ok)
        m_root->ui()->showSnack(QStringLiteral("debug.busy"));
}

// An empty text shows nothing; runTask passes one when the root went away before the action ended.
void DebugScreen::showText(const QString &text)
{
    if (m_root && !text.isEmpty())
        m_root->ui()->snack()->show(text);
}

// ---- log viewer ----

void LogViewer::setRoot(AppRoot *root)
{
    if (root == m_root)
        return;
    m_root = root;
    m_count = int(lines().size());
    emit changed();
}

QStringList LogViewer::lines() const { return m_root ? m_root->logLines() : QStringList{}; }

// Counts back from the end: of 5 lines, index 0 gives the last, index 4 the first, and index 5 an
// empty string. The lines are fetched at each call, so the same index can give another line once
// more have been logged.
QString LogViewer::lineAt(int index) const
{
    const QStringList all = lines();
    const qsizetype at = all.size() - 1 - index;
    return index >= 0 && at >= 0 ? all.at(at) : QString();
}

// An index out of range gives an empty line, and so "normal".
QString LogViewer::toneAt(int index) const { return toneOf(lineAt(index)); }

QString LogViewer::toneOf(const QString &line)
{
    // The level names are padded in the line, so they are found with their
    // spaces; an error line wins over a warning that quotes one.
    if (line.contains(QStringLiteral(" SEVERE ")) || line.contains(QStringLiteral(" SHOUT ")))
        return QStringLiteral("error");
    if (line.contains(QStringLiteral(" WARNING ")))
        return QStringLiteral("warning");
    return QStringLiteral("normal");
}

// Without a root the clipboard is left as it is.
void LogViewer::copyAll() const
{
    if (m_root)
        m_root->ui()->copyText(lines().join(QLatin1Char('\n')));
}

} // namespace lumaris::app
