#pragma once
// What the screens read and call of services that live elsewhere: consent,
// the server's block, the update verdict, base-server discovery, the own
// profiles and their flows, incoming imports, the DNS-policy prompt and the
// opening of external links. Each is a narrow interface named for what a
// screen needs; the services implement it, tests fake it. The screens'
// QML view of each is a property of AppRoot.

#include "core/block_state.h"
#include "core/consent.h"
#include "discovery/base_discovery.h"
#include "profiles/profile_download.h"
#include "vpn/imported_profile.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_api/api_errors.h>
#include <lumaris_base/time.h>
#include <lumaris_vpn/vpn_engine.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QSet>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <optional>

namespace lumaris::app {

// ---- Consent ----

// ConsentItem and coversAllConsentItems come from the consent record (core/consent.h).

class ConsentRecord : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    Q_PROPERTY(int version READ version NOTIFY changed)
    Q_PROPERTY(bool accepted READ accepted NOTIFY changed)
public:
    static constexpr int kRequiredVersion = 5;
    using QObject::QObject;
    // The accepted version; 0 when nothing was accepted.
    virtual int version() const = 0;
    // Records the consent; refuses a set without all three items.
    virtual QCoro::Task<> accept(QSet<ConsentItem> items) = 0;
    // The terms and privacy pages that the consent covers.
    virtual QUrl termsLink() const = 0;
    virtual QUrl privacyLink() const = 0;
    bool accepted() const { return version() >= kRequiredVersion; }
signals:
    void changed();
};

// ---- Server block ----

// BlockNotice comes from the block state (core/block_state.h).

class BlockNotices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
    Q_PROPERTY(QString scope READ scopeName NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
public:
    using QObject::QObject;
    virtual std::optional<BlockNotice> notice() const = 0;
    bool blocked() const { return notice().has_value(); }
    QString scopeName() const;
    QString message() const;
signals:
    void changed();
};

// ---- Update verdict ----

class UpdateVerdicts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    // The banner: "mandatory", "available", "required", or "" for none.
    Q_PROPERTY(QString bannerKind READ bannerKind NOTIFY changed)
    Q_PROPERTY(QString current READ currentVersion NOTIFY changed)
    Q_PROPERTY(QString latest READ latestVersion NOTIFY changed)
    Q_PROPERTY(QUrl storePageLink READ storePageLink NOTIFY changed)
    Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
public:
    using QObject::QObject;
    // The effective status; `recent` when no verdict is known.
    virtual api::UpdateStatus status() const = 0;
    // The effective verdict (current and latest versions), or none.
    virtual std::optional<api::VersionVerdict> verdict() const = 0;
    // A newer tolerated version that the user has not dismissed.
    virtual bool offerShown() const = 0;
    // The store page, once resolved.
    virtual std::optional<QUrl> storePage() const = 0;
    Q_INVOKABLE virtual void dismissOffer() = 0;
    QString bannerKind() const;
    QString currentVersion() const;
    QString latestVersion() const;
    QUrl storePageLink() const { return storePage().value_or(QUrl()); }
    bool mandatory() const { return status() == api::UpdateStatus::mandatory; }
signals:
    void changed();
};

// ---- Base-server discovery ----

// BaseStatus, BaseTrigger, ProbeOutcome, ProbeFamily, ProbeResult and
// RaceResult come from base discovery (discovery/base_discovery.h).

class BaseSearch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    Q_PROPERTY(bool modalShown READ modalShown NOTIFY changed)
    Q_PROPERTY(bool exhaustedBody READ exhaustedBody NOTIFY changed)
    Q_PROPERTY(QString searchingTitleKey READ searchingTitleKey NOTIFY changed)
    Q_PROPERTY(int tried READ tried NOTIFY changed)
    Q_PROPERTY(int total READ baseServerCount NOTIFY changed)
    Q_PROPERTY(bool retrying READ isRetrying NOTIFY changed)
    Q_PROPERTY(bool hasSummary READ hasSummary NOTIFY changed)
    // [{key, args, count (or undefined), countName, problem}]
    Q_PROPERTY(QVariantList summaryRows READ summaryRows NOTIFY changed)
    Q_PROPERTY(QStringList tips READ tips NOTIFY changed)
public:
    using QObject::QObject;
    virtual BaseStatus status() const = 0;
    virtual BaseTrigger trigger() const = 0;
    // Set at once for a search not started at launch, after 600 ms for one
    // that was; cleared when a base is found.
    virtual bool visible() const = 0;
    virtual QList<ProbeResult> probeResults() const = 0;
    virtual int baseServerCount() const = 0;
    virtual std::optional<RaceResult> lastRace() const = 0;
    virtual int failedSearches() const = 0;
    // An automatic or user retry runs after a race without a winner.
    virtual bool isRetrying() const = 0;
    // Joins a search under way or starts one with the trigger `retry`.
    Q_INVOKABLE virtual void searchAgain() = 0;
    // The modal shows while the search is visible or found nothing.
    bool modalShown() const { return visible() || status() == BaseStatus::exhausted; }
    bool exhaustedBody() const { return status() == BaseStatus::exhausted || isRetrying(); }
    QString searchingTitleKey() const;
    int tried() const { return int(probeResults().size()); }
    bool hasSummary() const { return lastRace().has_value(); }
    QVariantList summaryRows() const;
    QStringList tips() const;
signals:
    void changed();
};

// ---- Own profiles, their flows and incoming imports ----

class OwnProfiles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
    Q_PROPERTY(int count READ count NOTIFY changed)
public:
    using QObject::QObject;
    // Newest first.
    virtual QList<ImportedProfile> profiles() const = 0;
    // Stamps the last use and, when given, remembers the user name.
    virtual QCoro::Task<> markUsed(QString id, std::optional<QString> username) = 0;
    int count() const { return int(profiles().size()); }
signals:
    void changed();
};

// The user's answer to a profile's login dialog.
struct ProfileLogin {
    vpn::VpnCredentials credentials;
    bool rememberUser = false;
};

// The dialogs and sheets of the own-profile flows that the home screen opens.
class ProfileFlows : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
public:
    using QObject::QObject;
    virtual QCoro::Task<> openProfileImport() = 0;
    virtual QCoro::Task<> importProfileBytes(QByteArray bytes, ProfileSource source, QString fileName) = 0;
    // `beforeImport` runs when a downloaded profile is about to be reviewed.
    virtual QCoro::Task<> importFromLink(QUrl link, std::function<void()> beforeImport) = 0;
    // None when the dialog was dismissed.
    virtual QCoro::Task<std::optional<ProfileLogin>> askProfileLogin(ImportedProfile profile) = 0;
    virtual void renameProfile(ImportedProfile profile) = 0;
    virtual void confirmDeleteProfile(ImportedProfile profile) = 0;
};

class IncomingFiles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
public:
    using QObject::QObject;
    // The oldest waiting file or import link, taken off the queue.
    virtual std::optional<OfferedFile> takeFile() = 0;
    virtual std::optional<QUrl> takeLink() = 0;
    virtual bool hasWaiting() const = 0;
signals:
    void changed();
};

// ---- The pre-connect DNS-policy prompt ----

class DnsPolicyPrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the app")
public:
    using QObject::QObject;
    // True to go on with the connect.
    virtual QCoro::Task<bool> confirmDnsPolicy() = 0;
};

// ---- External links ----

class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    // True when an external application opened the link.
    virtual QCoro::Task<bool> openExternalLink(QUrl url) = 0;
};

} // namespace lumaris::app
