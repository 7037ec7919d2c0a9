/*
 * Sends support tickets together with a few technical facts and remembers what was sent. The free
 * functions build the facts and keep them within fixed limits; SupportTickets obtains them through
 * two callbacks, and facts merges both sets. send hands the shown facts to sendWithFallbacks,
 * which tries another context only when the present one is refused. Facts are optional: when
 * gathering them throws a standard exception, the ticket goes on with fewer or none. The reply
 * address and the sent list are loaded at construction and written back to the preferences after a
 * successful send.
 */
#include "support_tickets.h"

#include "core/preferences.h"
#include "vpn/vpn_controller.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_api/json_reader.h>
#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_base/time.h>

#include <QSet>
#include <QSysInfo>

#include <algorithm>
#include <array>
#include <cmath>

namespace lumaris::app {

namespace {

const Logger kSupportTicketsLog(QStringLiteral("app.support"));

// Keys are measured in UTF-8 bytes and values in code points, so a "ü" takes two of a key's 40 but
// one of a value's 200.
constexpr int kMaxFacts = 20;
constexpr int kMaxKeyBytes = 40;
constexpr int kMaxValueCodePoints = 200;
constexpr int kMaxOsVersionCodePoints = 80;
// Must agree with the end_ keys in keyOrder; a sixth would sort behind all known keys as an
// unlisted one.
constexpr int kSessionEnds = 5;
constexpr qint64 kMinutesPerHour = 60;
// Below this an age is given in hours, so hours run up to 47h and days begin at 2d.
constexpr qint64 kMinutesInTwoDays = 2880;
constexpr qint64 kMinutesPerDay = 1440;

// The known keys in their order; unlisted keys come after all of them.
const QStringList &keyOrder()
{
    static const QStringList keys{
        QStringLiteral("mode"),   QStringLiteral("vpn_phase"),  QStringLiteral("vpn_country"), QStringLiteral("vpn_target"),
        QStringLiteral("blocked"), QStringLiteral("device"),    QStringLiteral("os_version"),  QStringLiteral("battery"),
        QStringLiteral("end_1"),  QStringLiteral("end_2"),      QStringLiteral("end_3"),       QStringLiteral("end_4"),
        QStringLiteral("end_5"),
    };
    return keys;
}

bool isControl(char32_t c) { return c < 32 || c == 127; }

bool hasControl(const QString &s)
{
    const auto points = s.toUcs4();
    return std::any_of(points.begin(), points.end(), isControl);
}

QString firstCodePoints(const QString &s, qsizetype n)
{
    // Cuts by code points because a QString stores UTF-16: cutting by QChar could leave half of a
    // surrogate pair, for example of an emoji.
    const QList<uint> points = s.toUcs4();
    if (points.size() <= n)
        return s;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), n);
}

// Later entries replace earlier ones of the same key, in place.
void putFact(TicketFacts &facts, const QString &key, const QString &value)
{
    // A replaced fact keeps its old position. That does not matter for the ticket, as
    // sanitizeTicketContext sorts afterwards.
    for (auto &[k, v] : facts) {
        if (k == key) {
            v = value;
            return;
        }
    }
    facts.append({key, value});
}

// An enumeration value name stored under the key, when it is one of `names`.
std::optional<QString> nameOf(const Json &object, const char *key, const QStringList &names)
{
    // Text outside the list counts as absent, so free text from the runs data does not reach the
    // ticket and the caller picks the fallback.
    const auto text = jsonOptionalTextAt(object, key);
    if (!text || !names.contains(*text))
        return std::nullopt;
    return text;
}

// Gives the fallback for a missing key, a value that is no number and an `object` that is none.
// 12.9 counts as 12 and -3.7 as -3.
qint64 integerOf(const Json &object, const char *key, qint64 fallback = 0)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return fallback;
    // A real counts by its whole part; a number that no 64-bit integer holds
    // (1e30 seconds in a hand-edited runs file) is as good as absent.
    if (it->is_number_float())
        return api::jsonInteger(Json(std::trunc(it->get<double>()))).value_or(fallback);
    return api::jsonInteger(*it).value_or(fallback);
}

std::optional<Instant> timeOf(const Json &object, const char *key)
{
    const auto text = jsonOptionalTextAt(object, key);
    return text ? parseIso8601(*text) : std::nullopt;
}

// The lists from here on name the values that may appear in a session line. A value newly written
// to the runs has to be added here too, or the line shows the fallback or leaves the part out.
const QStringList kSessionEndNames{QStringLiteral("user"), QStringLiteral("lost"), QStringLiteral("appClosed")};
const QStringList kCauseEndNames{QStringLiteral("user"), QStringLiteral("external"), QStringLiteral("lost"),
                                 QStringLiteral("appClosed")};
const QStringList kCauseNames{
    QStringLiteral("app"),        QStringLiteral("notification"),   QStringLiteral("revoked"),
    QStringLiteral("swiped"),     QStringLiteral("retryExhausted"), QStringLiteral("authFailed"),
    QStringLiteral("engineExit"), QStringLiteral("engineDied"),     QStringLiteral("helperGone"),
    QStringLiteral("other"),      QStringLiteral("killed"),         QStringLiteral("unknown"),
};
const QStringList kSeenNames{QStringLiteral("live"), QStringLiteral("late"), QStringLiteral("later")};
const QStringList kCauseStates{QStringLiteral("pending"), QStringLiteral("done")};
const QStringList kScreenStates{QStringLiteral("on"), QStringLiteral("off")};
const QStringList kPowerStates{QStringLiteral("normal"), QStringLiteral("saver"), QStringLiteral("idle")};

bool isCountryCode(const QString &s)
{
    return s.size() == 2 && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
}

// The server's answer refused the context (400 {"field": "context"}).
bool refusesContext(const api::ApiHttpException &e)
{
    // The field named in the body decides; the status code is not compared.
    return e.body() && jsonOptionalTextAt(*e.body(), "field") == std::optional<QString>(QStringLiteral("context"));
}

} // namespace

// ---- facts -------------------------------------------------------------------

TicketFacts sanitizeTicketContext(const TicketFacts &facts)
{
    QList<QPair<QString, QString>> kept;
    for (const auto &[key, value] : facts) {
        // An unusable key drops its entry instead of being cut, since a cut key could coincide
        // with another one. Values are repaired further down.
        const qsizetype bytes = key.toUtf8().size();
        if (bytes == 0 || bytes > kMaxKeyBytes || hasControl(key))
            continue;
        kept.append({key, value});
    }
    // An unlisted key gets the size of the list, one past the last index. So battery (7) comes
    // before end_1 (8), and two unlisted keys share 13 and are ordered by their text.
    const auto place = [](const QString &key) {
        const qsizetype i = keyOrder().indexOf(key);
        return i < 0 ? keyOrder().size() : i;
    };
    std::stable_sort(kept.begin(), kept.end(), [&place](const auto &a, const auto &b) {
        const qsizetype pa = place(a.first), pb = place(b.first);
        return pa != pb ? pa < pb : a.first < b.first;
    });
    TicketFacts out;
    for (const auto &[key, value] : kept) {
        // The limit applies after sorting, so unlisted keys are cut first. The 13 known keys, each
        // given once, fit into the 20.
        if (out.size() >= kMaxFacts)
            break;
        QString clean;
        // Each control character becomes one space, so a value stays on one line and its number of
        // code points does not change before the cut.
        for (const char32_t c : value.toUcs4())
            clean += isControl(c) ? QStringLiteral(" ") : QString::fromUcs4(&c, 1);
        out.append({key, firstCodePoints(clean, kMaxValueCodePoints)});
    }
    return out;
}

// Mode and phase are present in every result, the others only when they apply. An own profile is
// reported by a fixed marker, without its name or content. The limits are not applied here;
// SupportTickets::appFacts does that.
TicketFacts ticketAppFacts(const QString &modeName, const VpnController &vpn, const std::optional<QString> &blockScope)
{
    TicketFacts facts{{QStringLiteral("mode"), modeName}, {QStringLiteral("vpn_phase"), vpn.phaseName()}};
    if (vpn.target())
        facts.append({QStringLiteral("vpn_country"), vpn.target()->code});
    if (vpn.ownProfile())
        facts.append({QStringLiteral("vpn_target"), QStringLiteral("own_vpn_file")});
    if (blockScope)
        facts.append({QStringLiteral("blocked"), *blockScope});
    return facts;
}

// Builds one line of parts in a fixed order: age, end and cause, country, protocol, length,
// reconnects and when the cause was seen, for example "3h lost/revoked DE udp 5m07s r2 live
// scr=off". An unknown part gets a placeholder, so the positions stay the same. Screen and power
// may be missing and therefore carry a prefix.
QString sessionEndLine(const Json &run, const Json &session, Instant end, Instant now)
{
    QStringList parts;
    // The difference counts microseconds, hence 60,000,000 to the minute. An end later than `now`,
    // as after a clock change, reads 0m; 150 minutes read 2h.
    const qint64 minutes = std::max<qint64>(0, (now - end).count() / 60'000'000);
    if (minutes < kMinutesPerHour)
        parts << QStringLiteral("%1m").arg(minutes);
    else if (minutes < kMinutesInTwoDays)
        parts << QStringLiteral("%1h").arg(minutes / kMinutesPerHour);
    else
        parts << QStringLiteral("%1d").arg(minutes / kMinutesPerDay);
    // For an own profile the line stops after the marker, which keeps its country, server and
    // session details out of the ticket.
    if (jsonOptionalTextAt(run, "profile")) {
        parts << QStringLiteral("own_vpn_file");
        return parts.join(QLatin1Char(' '));
    }

    // Three cases: "done" gives the later finding as end2/cause, "pending" gives the first
    // recorded end as in lost/pending, and a session without a known state gives that end with
    // /unknown.
    const auto causeState = nameOf(session, "cause_state", kCauseStates);
    const QString endName = nameOf(session, "end", kSessionEndNames).value_or(QStringLiteral("appClosed"));
    if (causeState == std::optional<QString>(QStringLiteral("done")))
        parts << nameOf(session, "end2", kCauseEndNames).value_or(QStringLiteral("lost")) + QLatin1Char('/')
                     + nameOf(session, "cause", kCauseNames).value_or(QStringLiteral("unknown"));
    else
        parts << endName + (causeState ? QStringLiteral("/pending") : QStringLiteral("/unknown"));

    std::optional<QString> country;
    if (run.is_object() && run.contains("attempts") && run["attempts"].is_array()) {
        // The first attempt that worked names the country. The run's own country serves when no
        // attempt worked or that attempt has none.
        for (const Json &a : run["attempts"]) {
            if (jsonOptionalTextAt(a, "outcome") == std::optional<QString>(QStringLiteral("working"))) {
                country = jsonOptionalTextAt(a, "country");
                break;
            }
        }
    }
    const QString code = country.value_or(jsonOptionalTextAt(run, "country").value_or(QString())).toUpper();
    // Checked after the change to upper case, so "de" passes as DE, while a missing or longer text
    // becomes the placeholder.
    parts << (isCountryCode(code) ? code : QStringLiteral("??"));

    const QString server = jsonOptionalTextAt(session, "server").value_or(QString());
    // Only the scheme of the server address is used; the address itself does not enter the line.
    parts << (server.startsWith(QLatin1String("udp://"))   ? QStringLiteral("udp")
              : server.startsWith(QLatin1String("tcp://")) ? QStringLiteral("tcp")
                                                           : QStringLiteral("unknown"));

    // A numeric lifetime_s wins even when it is 0; duration_s serves only records without one.
    const bool hasLifetime = session.is_object() && session.contains("lifetime_s") && session["lifetime_s"].is_number();
    const qint64 d = std::max<qint64>(0, hasLifetime ? integerOf(session, "lifetime_s") : integerOf(session, "duration_s"));
    // 307 s reads 5m07s and 7,384 s reads 2h03m. The second figure is padded to two digits, and
    // seconds are dropped from one hour on.
    if (d < 3600)
        parts << QStringLiteral("%1m%2s").arg(d / 60).arg(d % 60, 2, 10, QLatin1Char('0'));
    else
        parts << QStringLiteral("%1h%2m").arg(d / 3600).arg((d % 3600) / 60, 2, 10, QLatin1Char('0'));

    parts << QStringLiteral("r%1").arg(std::max<qint64>(0, integerOf(session, "reconnects")));

    const auto seen = nameOf(session, "seen", kSeenNames);
    // Without a finished finding there is nothing to date, and the dash holds the position.
    parts << (causeState == std::optional<QString>(QStringLiteral("done")) && seen ? *seen : QStringLiteral("-"));

    if (session.is_object() && session.contains("loss_context") && session["loss_context"].is_object()) {
        const Json &loss = session["loss_context"];
        if (const auto screen = nameOf(loss, "screen", kScreenStates))
            parts << QStringLiteral("scr=") + *screen;
        if (const auto power = nameOf(loss, "power", kPowerStates))
            parts << QStringLiteral("pow=") + *power;
    }
    return parts.join(QLatin1Char(' '));
}

TicketFacts ticketExtraFacts(const QString &osVersion, const Json &runs, Instant now)
{
    TicketFacts facts;
    const QString os = firstCodePoints(osVersion.trimmed(), kMaxOsVersionCodePoints);
    if (!os.isEmpty())
        facts.append({QStringLiteral("os_version"), os});

    // The pointers lead into `runs` and avoid copying the JSON. They are valid only while that
    // argument lives, so an Ended must not leave this function.
    struct Ended {
        const Json *run;
        const Json *session;
        Instant end;
    };
    std::vector<Ended> ended;
    if (runs.is_array()) {
        for (const Json &run : runs) {
            if (!run.is_object() || !run.contains("session") || !run["session"].is_object())
                continue;
            const Json &session = run["session"];
            // A session without a readable ended_at is skipped, even if it has a tunnel_ended_at.
            // When both can be read, the end of the tunnel is the time used for sorting and for
            // the age.
            const auto endedAt = timeOf(session, "ended_at");
            if (!endedAt)
                continue;
            ended.push_back({&run, &session, timeOf(session, "tunnel_ended_at").value_or(*endedAt)});
        }
    }
    // Newest first, so end_1 is the latest end. Sessions with the same time keep their order from
    // `runs`.
    std::stable_sort(ended.begin(), ended.end(), [](const Ended &a, const Ended &b) { return a.end > b.end; });
    for (size_t i = 0; i < ended.size() && i < size_t(kSessionEnds); ++i)
        facts.append({QStringLiteral("end_%1").arg(i + 1), sessionEndLine(*ended[i].run, *ended[i].session, ended[i].end, now)});
    return facts;
}

QString osVersionText() { return QSysInfo::prettyProductName(); }

// ---- the service -----------------------------------------------------------------

SupportTickets::SupportTickets(Preferences &preferences, Send send, AppFacts appFacts, ExtraFacts extraFacts,
                               Clock &clock, QObject *parent)
    : QObject(parent), m_preferences(&preferences), m_send(std::move(send)), m_appFacts(std::move(appFacts)),
      m_extraFacts(std::move(extraFacts)), m_clock(&clock)
{
    load();
}

void SupportTickets::load()
{
    // Read before the list, so a list that cannot be parsed does not cost the remembered address.
    m_email = m_preferences->getString(QString::fromLatin1(kEmailKey));
    const auto stored = m_preferences->getString(QString::fromLatin1(kSentKey));
    if (!stored)
        return;
    try {
        const Json list = parseJson(*stored);
        if (!list.is_array())
            throw FormatError(QStringLiteral("sent tickets: expected a list"));
        // Collected in a local list and moved to m_sent only when every entry was readable: one
        // bad entry discards the whole list, not just itself.
        QList<SentTicket> sent;
        for (const Json &entry : list) {
            const auto ref = jsonOptionalTextAt(entry, "ref");
            const auto subject = jsonOptionalTextAt(entry, "subject");
            const auto created = jsonOptionalTextAt(entry, "created_at");
            const auto at = created ? parseIso8601(*created) : std::nullopt;
            if (!ref || !subject || !at)
                throw FormatError(QStringLiteral("sent tickets: an entry lacks ref, subject or a time"));
            sent.append(SentTicket{*ref, *subject, *at});
        }
        m_sent = std::move(sent);
    } catch (const std::exception &e) {
        // The stored text is left as it is here; the next successful send replaces it.
        kSupportTicketsLog.warning(QStringLiteral("sent tickets unreadable, starting empty: %1").arg(describeError(e)));
        m_sent.clear();
    }
}

TicketFacts SupportTickets::appFacts() const
{
    try {
        return sanitizeTicketContext(m_appFacts ? m_appFacts() : TicketFacts{});
    } catch (const std::exception &e) {
        // Logs the type of the error without its text. The empty result lets the ticket go on
        // without facts.
        kSupportTicketsLog.warning(QStringLiteral("app facts for a ticket failed: %1").arg(errorTypeName(e)));
        return {};
    }
}

QCoro::Task<TicketFacts> SupportTickets::facts()
{
    // Gathered before the wait, so there is an answer at hand when the extra facts fail or take
    // longer than kExtraFactsLimit.
    const TicketFacts app = appFacts();
    try {
        if (!m_extraFacts)
            throw StateError(QStringLiteral("no source of extra facts"));
        auto gathering = withTimeout(m_extraFacts(), kExtraFactsLimit, *m_clock);
        const TicketFacts extra = co_await std::move(gathering);
        // Extra facts win over app facts with the same key.
        TicketFacts merged = app;
        for (const auto &[key, value] : extra)
            putFact(merged, key, value);
        // Needed again after merging: new keys were appended at the end, out of order, and the sum
        // may exceed 20.
        co_return sanitizeTicketContext(merged);
    } catch (const std::exception &e) {
        kSupportTicketsLog.fine(QStringLiteral("extra facts for a ticket not gathered: %1").arg(errorTypeName(e)));
    }
    co_return app;
}

// Tries the shown facts first, then the app's present facts, then none. With 9 shown and 2
// different present facts the tries carry 9, 2 and 0 entries; when both sets are equal, only the
// shown ones and none are tried. An empty `shown` is itself the try without facts and is not
// repeated.
QCoro::Task<api::TicketReceipt> SupportTickets::sendWithFallbacks(Builder builder, TicketFacts shown)
{
    QList<TicketFacts> candidates{shown};
    const TicketFacts fresh = appFacts();
    if (!fresh.isEmpty() && fresh != shown)
        candidates.append(fresh);
    if (!shown.isEmpty())
        candidates.append(TicketFacts{});

    std::exception_ptr lastRefusal;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const TicketFacts &candidate = candidates[i];
        api::SupportTicket ticket = builder(candidate);
        // Only a context that fails validation is skipped here. Trouble with another field would
        // be the same for each candidate, so it is left to the send call to report.
        if (ticket.validate() == std::optional<api::TicketField>(api::TicketField::context)) {
            kSupportTicketsLog.warning(QStringLiteral("ticket context of %1 entries is not sendable").arg(candidate.size()));
            continue;
        }
        try {
            auto sending = m_send(std::move(ticket));
            co_return co_await std::move(sending);
        } catch (const api::ApiHttpException &e) {
            // Another try follows only a refused context. After other errors, such as a lost
            // connection, the ticket may have arrived, and repeating it could file it twice.
            if (!refusesContext(e))
                throw;
            kSupportTicketsLog.warning(QStringLiteral("the server refused a ticket context of %1 entries (try %2 of %3)")
                             .arg(candidate.size())
                             .arg(i + 1)
                             .arg(candidates.size()));
            // Keeps the exception alive beyond this block, so the last refusal can be raised once
            // all candidates are used up.
            lastRefusal = std::current_exception();
        }
    }
    if (lastRefusal)
        std::rethrow_exception(lastRefusal);
    // Reached when validation turned down each candidate and nothing was sent. The error has the
    // form that refusesContext recognises, so callers meet one kind of refusal.
    throw api::ApiHttpException(400, QStringLiteral("invalid"), Json{{"field", "context"}});
}

QCoro::Task<api::TicketReceipt> SupportTickets::send(TicketFacts shown, QString subject, QString message, QString email,
                                                     std::optional<QString> locale, bool rememberEmail)
{
    const QString trimmedEmail = email.trimmed();
    Builder builder = [subject, message, email, locale](const TicketFacts &context) {
        return api::SupportTicket{subject, message, email, locale, context};
    };
    // An exception from here leaves before the address and the list are touched, so only tickets
    // with a receipt are remembered.
    auto sending = sendWithFallbacks(std::move(builder), std::move(shown));
    const api::TicketReceipt receipt = co_await std::move(sending);
    // Logs whether an address was given, not the address.
    kSupportTicketsLog.info(QStringLiteral("ticket %1 sent (reply e-mail %2)")
                  .arg(receipt.ticket, trimmedEmail.isEmpty() ? QStringLiteral("false") : QStringLiteral("true")));

    // An empty address does not erase a remembered one; that is the task of forgetEmail. An
    // unchanged one is not written again.
    if (rememberEmail && !trimmedEmail.isEmpty() && m_email != std::optional<QString>(trimmedEmail)) {
        m_email = trimmedEmail;
        spawn(m_preferences->setString(QString::fromLatin1(kEmailKey), trimmedEmail), kSupportTicketsLog,
              QStringLiteral("remembering the reply e-mail"));
    }
    QList<SentTicket> sent{SentTicket{receipt.ticket, subject.trimmed(), receipt.createdAt}};
    // m_sent is read after the wait, so a ticket that another send added in the meantime stays in
    // the list. The newest comes first, and the oldest beyond kMaxSent fall off.
    sent << m_sent;
    if (sent.size() > kMaxSent)
        sent.resize(kMaxSent);
    m_sent = std::move(sent);
    // Writes the whole list anew. load requires all three keys in every entry, so the names here
    // and there must change together.
    Json list = Json::array();
    for (const SentTicket &t : m_sent)
        list.push_back(Json{{"ref", t.ref.toStdString()},
                            {"subject", t.subject.toStdString()},
                            {"created_at", toIso8601(t.createdAt).toStdString()}});
    spawn(m_preferences->setString(QString::fromLatin1(kSentKey), toJsonText(list)), kSupportTicketsLog,
          QStringLiteral("keeping the sent tickets"));
    emit changed();
    co_return receipt;
}

QCoro::Task<> SupportTickets::forgetEmail()
{
    // The address is gone from memory before the wait. If the removal throws, no signal is emitted
    // and the stored copy may return with the next load.
    m_email.reset();
    auto removing = m_preferences->remove(QString::fromLatin1(kEmailKey));
    co_await std::move(removing);
    kSupportTicketsLog.info(QStringLiteral("remembered e-mail removed"));
    emit changed();
}

Json SupportTickets::toJson() const
{
    // Gives references and a yes or no only; the address and the subjects stay out.
    Json refs = Json::array();
    for (const SentTicket &t : m_sent)
        refs.push_back(t.ref.toStdString());
    return Json{{"email_remembered", m_email.has_value()}, {"sent", refs}};
}

} // namespace lumaris::app
