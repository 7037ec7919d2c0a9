/*
 * Turns the findings of a Diagnostics source into rows for QML and keeps the rows, the opened
 * cards and the change signals in step. Once setDiagnostics has attached a source, its changed
 * signal leads to readFindings, which compares the new list with the stored one before it rebuilds
 * anything. The verdict getters work from the stored findings at each read. Runs and the
 * forgetting of the DNS answer are coroutines handed to spawn, and nothing here waits for them.
 */
#include "ui_support.h"
#include "diagnostics_controller.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kDiagnosticsControllerLog(QStringLiteral("app.diagnostics"));

bool sharedVariant(const QString &variant)
{
    return variant == QLatin1String("timeout") || variant == QLatin1String("failed");
}

// The variant is part of the key, so a check whose variant changes gets a new card, which starts
// closed: id "mtu" with variant "failed" gives "mtu-failed".
QString cardKey(const DiagnosticFinding &f) { return f.id + QLatin1Char('-') + f.variant; }

QVariantMap rowOf(const DiagnosticFinding &f)
{
    // Variant "timeout" gives "diag.common.timeout.title" for any check, so checkNameKey must say
    // which check it was. Id "mtu" with variant "low" gives "diag.mtu.low.title". The fix key
    // names the check in both cases.
    const QString texts = sharedVariant(f.variant) ? QStringLiteral("diag.common.") + f.variant
                                                   : QStringLiteral("diag.%1.%2").arg(f.id, f.variant);
    QVariantMap args;
    for (const auto &[name, value] : f.args)
        args.insert(name, value);
    return {{QStringLiteral("key"), cardKey(f)},
            {QStringLiteral("id"), f.id},
            {QStringLiteral("variant"), f.variant},
            {QStringLiteral("level"), diagLevelName(f.level)},
            {QStringLiteral("titleKey"), texts + QStringLiteral(".title")},
            {QStringLiteral("bodyKey"), texts + QStringLiteral(".body")},
            {QStringLiteral("fixKey"),
             f.hasFix ? QStringLiteral("diag.%1.%2.fix").arg(f.id, f.variant) : QString()},
            {QStringLiteral("args"), args},
            {QStringLiteral("checkNameKey"),
             sharedVariant(f.variant) ? QStringLiteral("diag.%1.name").arg(f.id) : QString()}};
}

} // namespace

void DiagnosticsController::setDiagnostics(Diagnostics *diagnostics)
{
    if (followSource(this, m_diagnostics, diagnostics, &Diagnostics::changed, &DiagnosticsController::readFindings))
        readFindings();
}

void DiagnosticsController::setDnsPolicy(DnsPolicyPrompt *prompt)
{
    if (prompt == m_dnsPolicy)
        return;
    // Without this the former prompt's answers would still be announced here.
    if (m_dnsPolicy)
        disconnect(m_dnsPolicy, nullptr, this, nullptr);
    m_dnsPolicy = prompt;
    if (prompt)
        connect(prompt, &DnsPolicyPrompt::answerChanged, this, &DiagnosticsController::answerChanged);
    emit answerChanged();
}

void DiagnosticsController::readFindings()
{
    const QList<DiagnosticFinding> findings = m_diagnostics ? m_diagnostics->findings() : QList<DiagnosticFinding>();
    // The source also signals when the findings are the same, for instance when only the running
    // state differs; the rows then stay as they are.
    if (findings != m_findings) {
        m_findings = findings;
        m_rows.clear();
        QSet<QString> kept;
        for (const DiagnosticFinding &f : findings) {
            m_rows << rowOf(f);
            if (m_expanded.contains(cardKey(f)))
                kept.insert(cardKey(f));
        }
        // A card that left the list starts closed when it comes back.
        m_expanded = kept;
        // Emitted after the rows and the expanded set are both updated, so a handler that calls
        // isExpanded reads the new state.
        emit findingsChanged();
    }
    emit changed();
}

QString DiagnosticsController::worstLevel() const
{
    if (m_findings.isEmpty())
        return {};
    DiagLevel worst = DiagLevel::ok;
    // Relies on DiagLevel being declared in ascending order of severity.
    for (const DiagnosticFinding &f : m_findings)
        worst = std::max(worst, f.level);
    return diagLevelName(worst);
}

int DiagnosticsController::problems() const
{
    return int(std::count_if(m_findings.cbegin(), m_findings.cend(), [](const DiagnosticFinding &f) {
        return f.level == DiagLevel::warn || f.level == DiagLevel::error;
    }));
}

void DiagnosticsController::open()
{
    emit answerChanged();
    rerun();
}

void DiagnosticsController::rerun()
{
    if (m_diagnostics)
        spawn(m_diagnostics->run(), kDiagnosticsControllerLog, QStringLiteral("diagnostics run"));
}

void DiagnosticsController::forgetDnsPolicyAnswer()
{
    if (m_dnsPolicy)
        spawn(m_dnsPolicy->forgetAnswer(), kDiagnosticsControllerLog, QStringLiteral("forgetting the dns policy answer"));
}

void DiagnosticsController::setExpanded(const QString &key, bool expanded)
{
    // No signal follows, so QML has to ask isExpanded again. A key without a card is dropped the
    // next time the findings differ.
    if (expanded)
        m_expanded.insert(key);
    else
        m_expanded.remove(key);
}

} // namespace lumaris::app
