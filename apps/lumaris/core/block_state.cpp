/*
 * Keeps the server's block as one optional notice, in memory and as JSON under a single
 * preferences key. The constructor restores it, onBlocked() sets or replaces it, and onLifted()
 * clears it. Memory changes first and the preferences are written in the background, so listeners
 * of changed() see the new state without waiting for the write. The periodic re-check needs both a
 * notice and a re-check function, which may arrive in either order; startRecheck() is therefore
 * called from both sides.
 */
#include "block_state.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>

namespace lumaris::app {
namespace {

const Logger kBlockStateLog(QStringLiteral("app.block"));

// A stored scope is recognised only if it is listed here; a notice with any other scope is
// discarded on restore.
const api::ApiBlockScope kScopes[] = {api::ApiBlockScope::device, api::ApiBlockScope::region,
                                      api::ApiBlockScope::network};

std::optional<api::ApiBlockScope> scopeNamed(const QString &name)
{
    // Compares with the same names toJson() writes, so the stored form and its reader cannot drift
    // apart. Letter case matters.
    for (api::ApiBlockScope scope : kScopes)
        if (api::apiBlockScopeName(scope) == name)
            return scope;
    return std::nullopt;
}

// The server's explanation of a block answer: a text, trimmed, of 1 to 500
// code points; anything else is none.
std::optional<QString> answerMessage(const api::ApiHttpException &error)
{
    if (!error.body() || !error.body()->is_object())
        return std::nullopt;
    const auto found = error.body()->find("message");
    if (found == error.body()->end() || !found->is_string())
        return std::nullopt;
    // Trimming comes before the checks, so a message of blanks only counts as none and outer
    // blanks do not use up the limit.
    const QString message = jsonString(*found).trimmed();
    if (message.isEmpty() || codePointCount(message) > BlockNotice::kMaxMessageLength)
        return std::nullopt;
    return message;
}

} // namespace

qsizetype codePointCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is two UTF-16 units but one code point: "a" followed by an emoji
        // outside the basic plane has size 3 and counts as 2. A lone surrogate counts as one.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

Json BlockNotice::toJson() const
{
    Json out{{"scope", api::apiBlockScopeName(scope).toStdString()}};
    if (message)
        out["message"] = message->toStdString();
    out["since"] = toIso8601(since).toStdString();
    return out;
}

std::optional<BlockNotice> BlockNotice::fromStoredText(const QString &text)
{
    Json stored;
    try {
        stored = parseJson(text);
    } catch (const std::exception &) {
        return std::nullopt; // 4.
    }
    // 1.
    if (!stored.is_object())
        return std::nullopt;
    // 2.
    const auto scopeValue = stored.find("scope");
    const auto sinceValue = stored.find("since");
    std::optional<api::ApiBlockScope> scope;
    if (scopeValue != stored.end() && scopeValue->is_string())
        scope = scopeNamed(jsonString(*scopeValue));
    std::optional<Instant> since;
    if (sinceValue != stored.end() && sinceValue->is_string())
        since = parseIso8601(jsonString(*sinceValue));
    // 3.
    if (!scope || !since)
        return std::nullopt;
    BlockNotice notice{*scope, std::nullopt, *since};
    const auto messageValue = stored.find("message");
    if (messageValue == stored.end())
        return notice;
    // A message of the wrong type or over the limit discards the whole notice, while a missing or
    // empty one only leaves the notice without a message.
    if (!messageValue->is_string())
        return std::nullopt;
    const QString message = jsonString(*messageValue);
    if (codePointCount(message) > kMaxMessageLength)
        return std::nullopt;
    if (!message.isEmpty())
        notice.message = message;
    return notice;
}

BlockState::BlockState(Preferences &preferences, Clock &clock, QObject *parent)
    : QObject(parent), m_preferences(preferences), m_clock(&clock)
{
    // Text that cannot be read leaves the client unblocked. No re-check starts here, since no
    // function has been set yet; setRecheck() does that.
    if (const std::optional<QString> stored = m_preferences.getString(kSettingKey))
        m_notice = BlockNotice::fromStoredText(*stored);
    if (m_notice)
        kBlockStateLog.info(QStringLiteral("blocked since %1 (%2)")
                      .arg(toPlainTime(m_notice->since, true), api::apiBlockScopeName(m_notice->scope)));
}

BlockState::~BlockState()
{
    // The timer's callback captures this object, so it must not fire after the object is gone.
    m_timer.cancel();
}

bool BlockState::onBlocked(const std::exception &error)
{
    // 1.
    const auto *answer = dynamic_cast<const api::ApiHttpException *>(&error);
    const std::optional<api::ApiBlockScope> scope = answer ? api::blockScopeOf(*answer) : std::nullopt;
    // False tells the caller that the error was no block; nothing has been changed by then.
    if (!scope)
        return false;
    // 2.
    const std::optional<QString> message = api::isBlockedAnswer(error) ? answerMessage(*answer) : std::nullopt;
    // 3.
    const Instant since = m_notice ? m_notice->since : m_clock->now();
    // The first sighting is kept while the notice changes: blocked at 10:00 and given a new
    // message at 10:15, it still says since 10:00. A repeat with the same scope and message ends
    // below without a write or a signal.
    const BlockNotice notice{*scope, message, since};
    // 4.
    if (m_notice == notice)
        return true;
    // 5.
    kBlockStateLog.warning(QStringLiteral("blocked by the server: ") + api::apiBlockScopeName(*scope)
                 + (message ? QStringLiteral(" (with message)") : QString()));
    // 6.
    m_notice = notice;
    spawn(m_preferences.setString(kSettingKey, toJsonText(notice.toJson())), kBlockStateLog, QStringLiteral("saving the block"));
    // Does nothing while the timer is already running, so a changed notice does not restart the 15
    // minutes.
    startRecheck();
    emit changed();
    return true;
}

void BlockState::onLifted()
{
    // Runs after each successful session fetch, so without a notice it must not write or signal.
    if (!m_notice)
        return;
    kBlockStateLog.info(QStringLiteral("block lifted"));
    m_notice.reset();
    m_timer.cancel();
    m_timer = {};
    spawn(m_preferences.remove(kSettingKey), kBlockStateLog, QStringLiteral("removing the block"));
    emit changed();
}

void BlockState::setRecheck(std::function<void()> recheck)
{
    m_recheck = std::move(recheck);
    if (!m_notice || !m_recheck)
        return;
    // The function may lift the block before it returns; startRecheck() looks at the notice again
    // and then starts no timer.
    m_recheck();
    startRecheck();
}

void BlockState::startRecheck()
{
    if (!m_recheck || !m_notice || m_timer.isActive())
        return;
    m_timer = m_clock->schedulePeriodic(kRecheckPeriod, [this] {
        kBlockStateLog.fine(QStringLiteral("re-checking the block"));
        m_recheck();
    });
}

} // namespace lumaris::app
