/*
 * Notes each controller hook as text and keeps the verdicts a test delivers, so that verdictFor()
 * and lastCauseJson() can answer from them. Nothing is judged here: without deliver() both return
 * nothing.
 */
#include "recording_loss_hooks.h"

namespace lumaris::testing {

using namespace lumaris::app;

void RecordingLossHooks::onConnected() { m_calls << QStringLiteral("onConnected"); }

void RecordingLossHooks::onLinkState(const RunId &id, const vpn::TunnelSnapshot &snapshot,
                                     std::optional<vpn::TunnelState> previous)
{
    m_calls << QStringLiteral("onLinkState %1 %2 %3")
                   .arg(id.text, vpn::enumName(snapshot.state),
                        previous ? vpn::enumName(*previous) : QStringLiteral("none"));
}

void RecordingLossHooks::onStart() { m_calls << QStringLiteral("onStart"); }

void RecordingLossHooks::onTunnelLost(const RunId &id, const vpn::TunnelSnapshot &, vpn::VpnEngine &)
{
    m_calls << QStringLiteral("onTunnelLost ") + id.text;
}

void RecordingLossHooks::onUserEnd(const RunId &id) { m_calls << QStringLiteral("onUserEnd ") + id.text; }

std::optional<SessionCause> RecordingLossHooks::verdictFor(const RunId &id) const
{
    // Searched from the newest, so a second verdict for the same run hides the first.
    for (auto it = m_verdicts.rbegin(); it != m_verdicts.rend(); ++it)
        if (it->first == id)
            return it->second.cause;
    return std::nullopt;
}

std::optional<Json> RecordingLossHooks::lastCauseJson() const
{
    if (!m_last)
        return std::nullopt;
    return m_last->toJson();
}

void RecordingLossHooks::deliver(const RunId &id, const EndVerdict &verdict)
{
    m_verdicts.emplace_back(id, verdict);
    // The 21st verdict pushes out the oldest, after which verdictFor() no longer knows that one.
    while (int(m_verdicts.size()) > kKeptVerdicts)
        m_verdicts.pop_front();
    m_last = verdict;
    // Emitted last, so a listener that asks verdictFor() or lastCauseJson() already finds this
    // verdict.
    emit verdicts(id, verdict);
}

} // namespace lumaris::testing
