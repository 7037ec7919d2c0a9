#pragma once
// The screens in a real window over fakes of the services they read: the
// root view (Main.qml) with an AppRoot whose services are the fakes below,
// the real country list model over a session store the test fills, the key
// translator of the window harness and a fake clock. Each fake implements the
// same narrow interface the app's services do and records what the screens
// asked of it.

#include "ui/app_root.h"
#include "ui/interim_services.h"
#include "ui/vpn_screen.h"

#include "core/preferences.h"
#include "core/translations.h"
#include "countries/country_list_prefs.h"
#include "session/countries_model.h"
#include "session/session_manager.h"
#include "session/session_store.h"

#include <fake_clock.h>
#include <window_harness.h>

#include <lumaris_api/api_client.h>

#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <memory>

namespace lumaris::app::testing {

class FakeConsent final : public ConsentRecord {
    Q_OBJECT
public:
    explicit FakeConsent(Clock &clock) : m_clock(&clock) {}
    int version() const override { return storedVersion; }
    // Waits `acceptTakes` on the clock, then stores version 5 or throws.
    QCoro::Task<> accept(QSet<ConsentItem> items) override;
    QUrl termsLink() const override { return QUrl(QStringLiteral("https://lumaris.app/terms")); }
    QUrl privacyLink() const override { return QUrl(QStringLiteral("https://lumaris.app/privacy")); }
    void setVersion(int v)
    {
        storedVersion = v;
        emit changed();
    }

    int storedVersion = 0;
    int accepts = 0;
    Duration acceptTakes{0};
    bool failAccept = false;

private:
    Clock *m_clock;
};

class FakeBlock final : public BlockNotices {
    Q_OBJECT
public:
    std::optional<BlockNotice> notice() const override { return current; }
    void set(std::optional<BlockNotice> n)
    {
        current = std::move(n);
        emit changed();
    }
    std::optional<BlockNotice> current;
};

class FakeUpdates final : public UpdateVerdicts {
    Q_OBJECT
public:
    api::UpdateStatus status() const override { return m_status; }
    std::optional<api::VersionVerdict> verdict() const override;
    bool offerShown() const override;
    std::optional<QUrl> storePage() const override { return store; }
    void dismissOffer() override;
    // A verdict of this status with these versions (none: no verdict).
    void set(std::optional<api::UpdateStatus> status, QString latest = QStringLiteral("0.1.12"));

    std::optional<QUrl> store;
    QString current = QStringLiteral("0.1.12");
    QString latest = QStringLiteral("0.1.12");
    QString dismissed;

private:
    api::UpdateStatus m_status = api::UpdateStatus::recent;
    bool m_hasVerdict = false;
};

class FakeBaseSearch final : public BaseSearch {
    Q_OBJECT
public:
    BaseStatus status() const override { return state; }
    BaseTrigger trigger() const override { return lastTrigger; }
    bool visible() const override { return shown; }
    QList<ProbeResult> probeResults() const override { return results; }
    int baseServerCount() const override { return servers; }
    std::optional<RaceResult> lastRace() const override { return race; }
    int failedSearches() const override { return failed; }
    bool isRetrying() const override { return retrying; }
    void searchAgain() override { ++retries; }
    void notify() { emit changed(); }

    BaseStatus state = BaseStatus::found;
    BaseTrigger lastTrigger = BaseTrigger::start;
    bool shown = false;
    QList<ProbeResult> results;
    int servers = 3;
    std::optional<RaceResult> race;
    int failed = 0;
    bool retrying = false;
    int retries = 0;
};

class FakeProfiles final : public OwnProfiles {
    Q_OBJECT
public:
    QList<ImportedProfile> profiles() const override { return list; }
    QCoro::Task<> markUsed(QString id, std::optional<QString> username) override;
    void set(QList<ImportedProfile> profiles)
    {
        list = std::move(profiles);
        emit changed();
    }
    QList<ImportedProfile> list;
    QStringList used; // "<id>" or "<id> as <user>"
};

class FakeFlows final : public ProfileFlows {
    Q_OBJECT
public:
    QCoro::Task<> openProfileImport() override;
    QCoro::Task<> importProfileBytes(QByteArray bytes, ProfileSource source, QString fileName) override;
    QCoro::Task<> importFromLink(QUrl link, std::function<void()> beforeImport) override;
    QCoro::Task<std::optional<ProfileLogin>> askProfileLogin(ImportedProfile profile) override;
    void renameProfile(ImportedProfile) override {}
    void confirmDeleteProfile(ImportedProfile) override {}

    QStringList calls;                  // "import", "file <name>", "link <url>", "login <id>"
    std::optional<ProfileLogin> login;  // the login dialog's answer
    QString failingFile;                // importing this file name throws
};

class FakeIncoming final : public IncomingFiles {
    Q_OBJECT
public:
    std::optional<OfferedFile> takeFile() override;
    std::optional<QUrl> takeLink() override;
    bool hasWaiting() const override { return !files.isEmpty() || !links.isEmpty(); }
    void offerFile(QString name)
    {
        files << OfferedFile{QByteArray("remote 192.0.2.1 1194\n"), std::move(name)};
        emit changed();
    }
    QList<OfferedFile> files;
    QList<QUrl> links;
};

class FakeDnsPolicy final : public DnsPolicyPrompt {
    Q_OBJECT
public:
    QCoro::Task<bool> confirmDnsPolicy() override
    {
        ++asked;
        co_return bool(answer);
    }
    bool answer = true;
    int asked = 0;
};

class FakeLinks final : public LinkOpener {
public:
    QCoro::Task<bool> openExternalLink(QUrl url) override
    {
        opened << url.toString();
        co_return bool(opens);
    }
    bool opens = true;
    QStringList opened;
};

// The VPN controller as the screens see it, with facts the test sets and a
// record of every call: "cancel <reason>", "retry", "dismiss", "disconnect",
// "quick <order>", "switch <code>", "profile <id>", "kill switch on|off",
// "allow lan on|off", "public ip".
class FakeVpnSource final : public VpnScreenSource {
    Q_OBJECT
public:
    VpnFacts facts() const override { return current; }
    void cancel(const QString &reason) override { calls << QStringLiteral("cancel ") + reason; }
    QCoro::Task<> retry() override;
    void dismiss() override { calls << QStringLiteral("dismiss"); }
    QCoro::Task<> disconnect() override;
    QCoro::Task<> quickConnect(api::QuickConnectPlan plan) override;
    QCoro::Task<> switchCountry(api::CountryInfo country) override;
    QCoro::Task<> connectProfile(ImportedProfile profile, std::optional<vpn::VpnCredentials> credentials) override;
    void setKillSwitch(bool wanted) override;
    QCoro::Task<bool> setAllowLan(bool allowed) override;
    void refreshPublicIp() override { calls << QStringLiteral("public ip"); }

    // Changes the facts and tells the screens.
    void update(const std::function<void(VpnFacts &)> &change)
    {
        change(current);
        emit changed();
    }

    VpnFacts current;
    QStringList calls;
    bool lanTaken = true; // false: the helper refuses a local-network change
};

// The session cache the country list starts from; `failure` makes reading
// it fail with an error that is no API error.
class FakeSessionStore final : public SessionStore {
public:
    QCoro::Task<std::optional<api::CachedSession>> load() override;
    QCoro::Task<> save(api::CachedSession) override { co_return; }
    std::optional<api::CachedSession> cached;
    QString failure;
};

// A catalogue of five countries with a client location in Berlin and a quick
// plan over five countries, DE first.
api::ServerCatalog sampleCatalog(Instant now);
// A server of DE as the winning attempt of a run names it.
vpn::ServerCandidate sampleServer();
// Facts of a tunnel to DE that is up, verified, with traffic.
VpnFacts connectedFacts(Instant now);

struct ScreenWorld {
    struct Options {
        int consentVersion = 5;
        bool withSession = true; // the cache holds the sample catalogue
        bool dark = false;
        QSize size = QSize(1180, 860);
    };

    explicit ScreenWorld(Options options);
    ScreenWorld() : ScreenWorld(Options{}) {}
    ~ScreenWorld();

    // Loads the root view; false (with the QML errors logged) when it fails.
    bool show();
    void setDark(bool dark);
    void resize(QSize size);
    // A shown item by objectName, or null.
    QQuickItem *shown(const QString &name) const { return lumaris::testing::findShown(window, name); }
    // Waits until an item by that name is shown (or not).
    bool waitShown(const QString &name, int limitMs = 5000) const;
    bool waitGone(const QString &name, int limitMs = 5000) const;
    // Clicks the shown item by that name and lets the event loop run.
    bool tap(const QString &name);
    // The snack bar's text while it is shown, else empty.
    QString snack() const;
    // Screenshots "<screen>-light" and "<screen>-dark" in the English wording
    // a user reads; then the keys and the light scheme are back.
    void screenshots(const QString &screen);

    lumaris::testing::FakeClock clock;
    lumaris::testing::KeyTranslator translator;
    Translations wording;
    FakeConsent consent{clock};
    FakeBlock block;
    FakeUpdates updates;
    FakeBaseSearch base;
    FakeProfiles profiles;
    FakeFlows flows;
    FakeIncoming incoming;
    FakeDnsPolicy dnsPolicy;
    FakeLinks links;
    FakeVpnSource vpn;
    std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
    api::ApiClient api;
    SessionManager sessions;
    CountriesModel countries;
    MemoryPreferences preferences;
    CountryListPrefs listPrefs{preferences};
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    Options options;
};

} // namespace lumaris::app::testing
