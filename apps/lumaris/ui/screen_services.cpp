#include "screen_services.h"

#include "probe_summary.h"

#include <lumaris_base/errors.h>

#include <utility>

namespace lumaris::app {

QString BlockNotices::scopeName() const
{
    const auto n = notice();
    return n ? api::apiBlockScopeName(n->scope) : QString();
}

QString BlockNotices::message() const
{
    const auto n = notice();
    return n && n->message ? *n->message : QString();
}

QString UpdateVerdicts::bannerKind() const
{
    if (!verdict())
        return {};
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

DnsPolicyPrompt::~DnsPolicyPrompt()
{
    // A gate still waiting for the dialog ends instead of hanging on.
    const QList<Question> waiting = std::exchange(m_questions, {});
    for (const Question &q : waiting) {
        Promise<DnsPolicyChoice> choice = q.choice;
        choice.trySetError(CancelledException(QStringLiteral("dns policy prompt gone")));
    }
}

QCoro::Task<DnsPolicyChoice> DnsPolicyPrompt::askDnsPolicy(DnsPolicyReport report)
{
    Promise<DnsPolicyChoice> choice;
    const SharedFuture<DnsPolicyChoice> chosen = choice.future();
    m_questions.append(Question{std::move(report), choice});
    if (m_questions.size() == 1)
        emit questionChanged();
    co_return co_await chosen;
}

void DnsPolicyPrompt::answer(const QString &choiceName)
{
    if (m_questions.isEmpty())
        return;
    Question shown = m_questions.takeFirst();
    DnsPolicyChoice choice = DnsPolicyChoice::cancel;
    for (const DnsPolicyChoice c :
         {DnsPolicyChoice::cancel, DnsPolicyChoice::always, DnsPolicyChoice::remind, DnsPolicyChoice::connect})
        if (dnsPolicyChoiceName(c) == choiceName)
            choice = c;
    emit questionChanged();
    shown.choice.trySetValue(choice);
}

QString DnsPolicyPrompt::variant() const
{
    if (m_questions.isEmpty())
        return {};
    return m_questions.first().report.owner == DnsPolicyOwner::tailscale ? QStringLiteral("tailscale")
                                                                          : QStringLiteral("other");
}

QString DnsPolicyPrompt::servers() const
{
    return m_questions.isEmpty() ? QString() : m_questions.first().report.servers.join(QStringLiteral(", "));
}

} // namespace lumaris::app
