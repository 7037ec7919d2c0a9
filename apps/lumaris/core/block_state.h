#pragma once
// The server's block of this client: remembered across restarts, shown by
// the screens in place of the home screen, refusing connects, re-checked
// every 15 minutes through the re-check function and lifted by the next
// session fetch that succeeds.

#include "core/preferences.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace lumaris::app {

struct BlockNotice {
    static constexpr qsizetype kMaxMessageLength = 500; // Unicode code points

    api::ApiBlockScope scope = api::ApiBlockScope::device;
    std::optional<QString> message; // 1 to 500 code points
    Instant since{};                // when the block was first seen

    // Scope and message; when the block began does not make it another one.
    bool operator==(const BlockNotice &other) const { return scope == other.scope && message == other.message; }

    // {"scope", "message" (only with one), "since"}: the stored form.
    Json toJson() const;
    // The stored form's text back; none when it cannot be read.
    static std::optional<BlockNotice> fromStoredText(const QString &text);
};

// The number of Unicode code points of a text (not UTF-16 units).
qsizetype codePointCount(const QString &text);

class BlockState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
public:
    static constexpr Duration kRecheckPeriod = std::chrono::seconds(900);
    static inline const QString kSettingKey = QStringLiteral("block");

    // Restores a stored notice (without a warning or a notification).
    explicit BlockState(Preferences &preferences, Clock &clock = systemClock(), QObject *parent = nullptr);
    ~BlockState() override;

    // The session manager's hook: true when the error was a block answer.
    bool onBlocked(const std::exception &error);
    // The session manager's hook after a session fetch that succeeded.
    void onLifted();
    // The function that re-checks the block (the country list's refresh).
    // With a notice held it runs at once and then every 15 minutes.
    void setRecheck(std::function<void()> recheck);

    const std::optional<BlockNotice> &notice() const { return m_notice; }
    bool blocked() const { return m_notice.has_value(); }
    bool rechecking() const { return m_timer.isActive(); }

signals:
    void changed();

private:
    void startRecheck();

    Preferences &m_preferences;
    Clock *m_clock;
    std::optional<BlockNotice> m_notice;
    std::function<void()> m_recheck;
    TimerHandle m_timer;
};

} // namespace lumaris::app
