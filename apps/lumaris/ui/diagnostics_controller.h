#pragma once
// The diagnostics screen's state: it runs the checks when it opens (joining
// a run under way) and on the rerun button, shows the verdict (the worst
// level and the number of problems) and one card per finding with its
// texts and, for some, fix instructions, and lets the user forget the
// stored answer of the DNS-policy prompt. A run goes on after the screen is
// closed; its findings are shown when the screen opens again.

#include "screen_services.h"

#include "diagnostics/diagnostics.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

class DiagnosticsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::Diagnostics *diagnostics READ diagnostics WRITE setDiagnostics NOTIFY changed)
    Q_PROPERTY(lumaris::app::DnsPolicyPrompt *dnsPolicy READ dnsPolicy WRITE setDnsPolicy NOTIFY answerChanged)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    // Running, or no findings yet.
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    // The worst level's name, "" without findings.
    Q_PROPERTY(QString worstLevel READ worstLevel NOTIFY changed)
    // Findings of level warn or error.
    Q_PROPERTY(int problems READ problems NOTIFY changed)
    // [{key, id, variant, level, titleKey, bodyKey, fixKey, args, checkNameKey}],
    // worst first; fixKey "" without fix instructions, checkNameKey "" unless
    // the texts name the check. Rebuilt only when the findings change.
    Q_PROPERTY(QVariantList findings READ findingRows NOTIFY findingsChanged)
    Q_PROPERTY(bool hasStoredAnswer READ hasStoredAnswer NOTIFY answerChanged)
public:
    using QObject::QObject;

    Diagnostics *diagnostics() const { return m_diagnostics; }
    void setDiagnostics(Diagnostics *diagnostics);
    DnsPolicyPrompt *dnsPolicy() const { return m_dnsPolicy; }
    void setDnsPolicy(DnsPolicyPrompt *prompt);
    bool running() const { return m_diagnostics && m_diagnostics->running(); }
    bool checking() const { return running() || m_rows.isEmpty(); }
    QString worstLevel() const;
    int problems() const;
    QVariantList findingRows() const { return m_rows; }
    bool hasStoredAnswer() const { return m_dnsPolicy && m_dnsPolicy->hasStoredAnswer(); }

    // The screen is shown: run the checks, or join the run under way.
    Q_INVOKABLE void open();
    // The rerun button: starts a run unless one is under way.
    Q_INVOKABLE void rerun();
    Q_INVOKABLE void forgetDnsPolicyAnswer();
    // A card's fix instructions, open or closed; kept while the card stays.
    Q_INVOKABLE bool isExpanded(const QString &key) const { return m_expanded.contains(key); }
    Q_INVOKABLE void setExpanded(const QString &key, bool expanded);

signals:
    void changed();
    void findingsChanged();
    void answerChanged();

private:
    void readFindings();

    QPointer<Diagnostics> m_diagnostics;
    QPointer<DnsPolicyPrompt> m_dnsPolicy;
    QList<DiagnosticFinding> m_findings;
    QVariantList m_rows;
    QSet<QString> m_expanded;
};

} // namespace lumaris::app
