/*
 * Gates a connect on the user settling another program's DNS policy, and remembers the answer.
 * confirmDnsPolicy drives the path: pendingPrompt fetches the helper's diagnosis and drops a
 * report that the stored answer already settles, the screen asks about what is left, and record
 * turns the choice into go or stop. The stored answer is one string, the owner's name, a bar, then
 * "always" or an ISO 8601 time; record writes it and shouldAsk reads it, so the two must agree on
 * its form.
 */
#include "dns_policy_check.h"

#include "core/preferences.h"

#include <lumaris_base/async.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>
#include <lumaris_base/time.h>

#include <array>

namespace lumaris::app {

namespace {

const Logger kDnsPolicyCheckLog(QStringLiteral("app.diagnostics.dns_policy"));

// Indexed by the enum's value, so the order here must match DnsPolicyChoice.
constexpr std::array<const char *, 4> kChoiceNames{"cancel", "always", "remind", "connect"};
const QString kAlways = QStringLiteral("always");

} // namespace

QString dnsPolicyChoiceName(DnsPolicyChoice choice) { return QString::fromLatin1(kChoiceNames[size_t(choice)]); }

DnsPolicyCheck::DnsPolicyCheck(Diagnose diagnose, Preferences &preferences, OnChoice onChoice, Clock &clock)
    : m_diagnose(std::move(diagnose)), m_preferences(&preferences), m_onChoice(std::move(onChoice)), m_clock(&clock)
{
}

QCoro::Task<std::optional<DnsPolicyReport>> DnsPolicyCheck::pendingPrompt()
{
    if (m_skip || !m_diagnose)
        co_return std::nullopt;
    std::optional<HelperDiagnosis> diagnosis;
    try {
        auto limited = withTimeout(m_diagnose(), kDiagnoseLimit, *m_clock);
        diagnosis = co_await std::move(limited);
    } catch (const std::exception &e) {
        // A diagnosis that fails counts as no conflict, so confirmDnsPolicy lets the connect go
        // on.
        kDnsPolicyCheckLog.fine(QStringLiteral("dns policy not checked: %1").arg(describeError(e)));
        co_return std::nullopt;
    }
    if (!diagnosis || !diagnosis->dnsPolicy() || !shouldAsk(*diagnosis->dnsPolicy()))
        co_return std::nullopt;
    co_return diagnosis->dnsPolicy();
}

bool DnsPolicyCheck::shouldAsk(const DnsPolicyReport &report) const
{
    const auto stored = storedAnswer();
    if (!stored)
        return true;
    const QStringList pieces = stored->split(QLatin1Char('|'));
    // An answer settles one owner only. There is a single key, so storing an answer for a second
    // owner replaces the first one's.
    if (pieces.size() != 2 || pieces[0] != dnsPolicyOwnerName(report.owner))
        return true;
    if (pieces[1] == kAlways)
        return false;
    const auto until = parseIso8601(pieces[1]);
    // A time that cannot be parsed asks again, and so does a reminder due exactly now.
    return !until || m_clock->now() >= *until;
}

QCoro::Task<bool> DnsPolicyCheck::record(DnsPolicyReport report, DnsPolicyChoice choice)
{
    const QString owner = dnsPolicyOwnerName(report.owner);
    kDnsPolicyCheckLog.info(QStringLiteral("dns policy (%1): %2").arg(owner, dnsPolicyChoiceName(choice)));
    // Reporting comes before storing, so its exception is caught here; otherwise the answer would
    // be lost.
    if (m_onChoice) {
        try {
            m_onChoice(report, choice);
        } catch (const std::exception &e) {
            kDnsPolicyCheckLog.warning(QStringLiteral("dns policy choice not counted"), e);
        }
    }
    std::optional<QString> answer;
    if (choice == DnsPolicyChoice::always)
        answer = owner + QLatin1Char('|') + kAlways;
    else if (choice == DnsPolicyChoice::remind)
        answer = owner + QLatin1Char('|') + toIso8601(m_clock->now() + kRemindAfter);
    // Cancel and connect store nothing: an earlier answer stays as it was, and the next connect
    // asks again.
    if (answer) {
        auto storing = m_preferences->setString(QString::fromLatin1(kAckKey), *answer);
        co_await std::move(storing);
    }
    co_return choice != DnsPolicyChoice::cancel;
}

std::optional<QString> DnsPolicyCheck::storedAnswer() const
{
    return m_preferences->getString(QString::fromLatin1(kAckKey));
}

QCoro::Task<> DnsPolicyCheck::forgetAnswer()
{
    auto removing = m_preferences->remove(QString::fromLatin1(kAckKey));
    co_await std::move(removing);
}

QCoro::Task<bool> confirmDnsPolicy(DnsPolicyAsker screen, DnsPolicyCheck &check)
{
    auto checking = check.pendingPrompt();
    const std::optional<DnsPolicyReport> report = co_await std::move(checking);
    if (!report)
        co_return true;
    // Tested after the diagnosis, since the screen may have closed during that wait. A missing
    // `mounted` function counts as gone.
    if (!screen.mounted || !screen.mounted()) {
        // A conflict nobody can be asked about does not let the connect go on.
        kDnsPolicyCheckLog.fine(QStringLiteral("dns policy prompt abandoned: screen gone"));
        co_return false;
    }
    auto asking = screen.ask(*report);
    const DnsPolicyChoice choice = co_await std::move(asking);
    auto recording = check.record(*report, choice);
    co_return co_await std::move(recording);
}

} // namespace lumaris::app
