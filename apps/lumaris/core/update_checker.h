#pragma once
// The periodic version check: asks the API whether this version may still be
// used and whether a newer one exists, keeps the verdict across restarts and
// offers its effective status to the connect gates, the update banner and the
// debug tools. Exactly one check is pending at any time once it has started.

#include "core/preferences.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace lumaris::app {

// Compares the first three numeric parts of two versions, after cutting each
// at its first "-" or "+" (a part that is no number counts as 0): below,
// at or above 0.
int compareVersions(const QString &a, const QString &b);
// The version with its third part raised by one ("0.1.12" -> "0.1.13",
// "2" -> "2.0.1", "1.2.3.4" -> "1.2.4").
QString raiseThirdPart(const QString &version);
// The verdict's JSON map, as "update.last" stores it and the verdict reader
// reads it back ("check_interval_s" is the integer the API gave).
Json versionVerdictJson(const api::VersionVerdict &verdict);
// The product's download page.
QCoro::Task<QUrl> storePageUri();

class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ statusName NOTIFY changed)
public:
    using FetchVerdict = std::function<QCoro::Task<api::VersionVerdict>()>;

    static constexpr Duration kFirstCheckDelay = std::chrono::seconds(3);
    static constexpr Duration kRetryDelay = std::chrono::seconds(600);
    static constexpr qint64 kMinIntervalSeconds = 300;
    static constexpr qint64 kMaxIntervalSeconds = 86400;
    static constexpr Duration kSimulatedInterval = std::chrono::seconds(3600);
    static inline const QString kVerdictKey = QStringLiteral("update.last");
    static inline const QString kDismissedKey = QStringLiteral("update.dismissed");

    // Restores the stored verdict and the dismissed version at once.
    UpdateChecker(FetchVerdict fetchVerdict, Preferences &preferences, QString appVersion,
                  Clock &clock = systemClock(), QObject *parent = nullptr);
    ~UpdateChecker() override;

    // Schedules the first check in 3 s.
    void start();
    // One version check; its failures are logged and never reach the caller.
    QCoro::Task<> check();

    // The effective verdict: the stored one, or one made from a simulated status.
    std::optional<api::VersionVerdict> verdict() const;
    api::UpdateStatus status() const;
    QString statusName() const { return api::updateStatusName(status()); }
    bool offerShown() const;
    QCoro::Task<> dismissOffer();
    // The debug tools' simulated status (none: off).
    void setSimulated(std::optional<api::UpdateStatus> status);
    const std::optional<api::UpdateStatus> &simulatedStatus() const { return m_simulated; }
    void setStorePage(const QUrl &link);
    const std::optional<QUrl> &storePage() const { return m_storePage; }

    // The last verdict of the API (or the restored one), without simulation.
    const std::optional<api::VersionVerdict> &storedVerdict() const { return m_verdict; }
    const std::optional<QString> &dismissed() const { return m_dismissed; }
    const std::optional<Instant> &checkedAt() const { return m_checkedAt; }
    bool checking() const { return m_checking; }
    const QString &appVersion() const { return m_appVersion; }

    // {"status", "simulated" (while set), "checked_at", and the stored
    // verdict's keys}.
    Json toJson() const;

signals:
    void changed();

private:
    void restore();
    void schedule(Duration delay);

    FetchVerdict m_fetchVerdict;
    Preferences &m_preferences;
    QString m_appVersion;
    Clock *m_clock;
    std::optional<api::VersionVerdict> m_verdict;
    std::optional<QString> m_dismissed;
    std::optional<Instant> m_checkedAt;
    std::optional<api::UpdateStatus> m_simulated;
    std::optional<QUrl> m_storePage;
    bool m_checking = false;
    TimerHandle m_timer;
};

} // namespace lumaris::app
