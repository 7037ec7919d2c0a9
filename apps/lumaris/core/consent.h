#pragma once
// The user's consent, kept as a versioned record in the preferences. The
// version in force is 5: an older record, or none, counts as not given, and
// until it is given nothing talks to the API and no telemetry is kept.

#include "core/preferences.h"

#include <lumaris_base/clock.h>
#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace lumaris::app {

// The three items the consent screen asks the user to confirm, in this order.
enum class ConsentItem { termsAndPrivacy, adult, updates };

// "termsAndPrivacy", "adult", "updates".
QString consentItemName(ConsentItem item);
// "ConsentItem.adult".
QString consentItemText(ConsentItem item);
std::optional<ConsentItem> consentItemNamed(const QString &name);
// True when the set holds all three items.
bool coversAllConsentItems(const QSet<ConsentItem> &items);

class Consent : public QObject {
    Q_OBJECT
    Q_PROPERTY(int version READ version NOTIFY changed)
    Q_PROPERTY(bool accepted READ accepted NOTIFY changed)
public:
    static constexpr int kRequiredVersion = 5;
    static inline const QString kSettingKey = QStringLiteral("consent");

    // The terms and privacy pages the consent covers.
    static QUrl termsLink();
    static QUrl privacyLink();

    // Reads the stored record at once.
    Consent(Preferences &preferences, QString appVersion, Clock &clock = systemClock(), QObject *parent = nullptr);

    // Reads the setting "consent"; an unreadable record counts as none.
    void load();

    // The accepted version; 0 when none.
    int version() const { return m_version; }
    const std::optional<Instant> &acceptedAt() const { return m_acceptedAt; }
    bool accepted() const { return m_version >= kRequiredVersion; }

    // Records consent version 5; raises ArgumentError "every consent item
    // must be confirmed" (and stores nothing) unless all three are given.
    QCoro::Task<> accept(QSet<ConsentItem> items);
    // Forgets the consent (the debug tools' reset): version 0, no time, the
    // setting removed.
    QCoro::Task<> reset();

    // {"accepted", "version", "required_version", "accepted_at"}.
    Json toJson() const;

signals:
    // Once per acceptance or reset.
    void changed();

private:
    Preferences &m_preferences;
    QString m_appVersion;
    Clock *m_clock;
    int m_version = 0;
    std::optional<Instant> m_acceptedAt;
};

} // namespace lumaris::app
