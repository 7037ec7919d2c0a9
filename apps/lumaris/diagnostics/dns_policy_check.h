#pragma once
// The DNS-policy prompt before a connect: when the helper reports a system
// DNS policy of another program (Tailscale or another tool) that the user
// has not settled, the screen asks whether to cancel, connect anyway,
// connect and never ask again for that owner, or connect and be reminded in
// seven days. The answer is kept in the setting "dns_policy_ack".

#include "vpn/helper_diagnosis.h"

#include <lumaris_base/clock.h>

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace lumaris::app {

class Preferences;

enum class DnsPolicyChoice { cancel, always, remind, connect };
QString dnsPolicyChoiceName(DnsPolicyChoice choice);

class DnsPolicyCheck {
public:
    using Diagnose = std::function<QCoro::Task<std::optional<HelperDiagnosis>>()>;
    using OnChoice = std::function<void(const DnsPolicyReport &, DnsPolicyChoice)>;

    static constexpr const char *kAckKey = "dns_policy_ack";
    static constexpr Duration kDiagnoseLimit = 1500ms;
    static constexpr Duration kRemindAfter = std::chrono::hours(24 * 7);

    // `diagnose`: the helper engine's diagnosis; none when the VPN engine is
    // not the helper engine (then nothing is ever asked).
    DnsPolicyCheck(Diagnose diagnose, Preferences &preferences, OnChoice onChoice = {}, Clock &clock = systemClock());

    // The debug tools' switch: true asks nothing and asks the helper nothing.
    bool skip() const { return m_skip; }
    void setSkip(bool skip) { m_skip = skip; }

    // The report to ask about, or none when no prompt is needed (also when
    // the helper does not answer within 1.5 s).
    QCoro::Task<std::optional<DnsPolicyReport>> pendingPrompt();
    // Whether the stored answer leaves this report unsettled.
    bool shouldAsk(const DnsPolicyReport &report) const;
    // Logs, reports and stores an answer; true lets the connect go on.
    QCoro::Task<bool> record(DnsPolicyReport report, DnsPolicyChoice choice);
    std::optional<QString> storedAnswer() const;
    QCoro::Task<> forgetAnswer();

private:
    Diagnose m_diagnose;
    Preferences *m_preferences;
    OnChoice m_onChoice;
    Clock *m_clock;
    bool m_skip = false;
};

// The screen's side of the gate: asking the user (a dialog closed without a
// choice answers cancel), and whether the screen that asked is still shown.
struct DnsPolicyAsker {
    std::function<QCoro::Task<DnsPolicyChoice>(DnsPolicyReport)> ask;
    std::function<bool()> mounted;
};

// The pre-connect gate: true lets the caller connect. Without a conflict it
// answers true at once; with one, a screen that is gone by then answers
// false (nobody could be asked), else the user's choice decides.
QCoro::Task<bool> confirmDnsPolicy(DnsPolicyAsker screen, DnsPolicyCheck &check);

} // namespace lumaris::app
