#pragma once
// The screens in a real window over fakes of the services they read: the
// root view (Main.qml) with an AppRoot whose services are the fakes below,
// the real country list model over a session store the test fills, the key
// translator of the window harness and a fake clock. Each fake implements the
// same narrow interface the app's services do and records what the screens
// asked of it.

#include "ui/app_root.h"
#include "ui/interim_services.h"
#include "ui/profile_flows.h"
#include "ui/service_views.h"
#include "ui/vpn_screen.h"

#include "core/preferences.h"
#include "core/translations.h"
#include "countries/country_list_prefs.h"
#include "diagnostics/diagnostics.h"
#include "session/countries_model.h"
#include "session/session_manager.h"
#include "session/session_store.h"
#include "stats/country_stats.h"
#include "stats/stats_prefs.h"
#include "support/support_tickets.h"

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
    QCoro::Task<> forgetUsername(QString id) override;
    void set(QList<ImportedProfile> profiles)
    {
        list = std::move(profiles);
        emit changed();
    }
    QList<ImportedProfile> list;
    QStringList used; // "<id>", "<id> as <user>" or "forget <id>"
};

class FakeFlows final : public ProfileFlows {
    Q_OBJECT
public:
    QCoro::Task<> openProfileImport() override;
    QCoro::Task<> importProfileBytes(QByteArray bytes, ProfileSource source, QString fileName) override;
    QCoro::Task<> importFromLink(QUrl link, std::function<void()> beforeImport) override;
    QCoro::Task<std::optional<ProfileLogin>> askProfileLogin(ImportedProfile profile) override;
    void renameProfile(ImportedProfile profile) override { calls << QStringLiteral("rename ") + profile.id; }
    void confirmDeleteProfile(ImportedProfile profile) override { calls << QStringLiteral("delete ") + profile.id; }
    void showProfileDetails(ImportedProfile profile) override { calls << QStringLiteral("details ") + profile.id; }

    // "import", "file <name>", "link <url>", "login <id>", "rename <id>", "delete <id>", "details <id>"
    QStringList calls;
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

// The DNS-policy prompt with a conflict the test sets: with one, the
// window's dialog asks and its choice decides (cancel stops the connect);
// the stored answer is the test's.
class FakeDnsPolicy final : public DnsPolicyPrompt {
    Q_OBJECT
public:
    QCoro::Task<bool> confirmDnsPolicy(std::function<bool()> mounted) override;
    std::optional<QString> storedAnswer() const override { return stored; }
    QCoro::Task<> forgetAnswer() override;
    void store(std::optional<QString> answer)
    {
        stored = std::move(answer);
        emit answerChanged();
    }

    bool answer = true; // without a conflict
    std::optional<DnsPolicyReport> conflict;
    std::optional<QString> stored;
    int asked = 0;
    QStringList choices; // the dialog's answers by name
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

// The ticket endpoint: answers "LU-7K4M9QX" and a counting digit, or
// fails with `failure`; while `hold` is set, sends wait for it.
class FakeTicketDesk {
public:
    explicit FakeTicketDesk(Clock &clock) : m_clock(&clock) {}
    QCoro::Task<api::TicketReceipt> send(api::SupportTicket ticket);
    QCoro::Task<TicketFacts> extra();

    QList<api::SupportTicket> tickets; // every ticket that reached the desk
    std::exception_ptr failure;
    std::optional<Promise<>> hold;
    TicketFacts appFacts{{QStringLiteral("mode"), QStringLiteral("dev")},
                         {QStringLiteral("vpn_phase"), QStringLiteral("idle")}};
    TicketFacts extraFacts{{QStringLiteral("os_version"), QStringLiteral("Debian GNU/Linux 12 (bookworm)")},
                           {QStringLiteral("end_1"), QStringLiteral("2h user/app DE udp 41m07s r1 live")}};
    int factRequests = 0;

private:
    Clock *m_clock;
};

// Diagnostics checks that find what the test sets; while `hold` is set, a
// run waits for it.
class FakeChecks {
public:
    QList<DiagnosticCheck> checks();
    QCoro::Task<QList<DiagnosticFinding>> find();
    QList<DiagnosticFinding> findings;
    std::optional<Promise<>> hold;
    int runs = 0;
};

// The VPN controller as the screens see it, with facts the test sets and a
// record of every call: "cancel <reason>", "retry", "dismiss", "disconnect",
// "quick <order>", "switch <code>", "profile <id>", "kill switch on|off",
// "allow lan on|off", "public ip".
class FakeVpnSource final : public VpnScreenSource {
    Q_OBJECT
public:
    VpnFacts facts() const override
    {
        VpnFacts f = current;
        if (fromSession)
            fromSession(f);
        return f;
    }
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
    // What the controller reads from the session at the time of asking (the
    // quick target); none: `current` holds it.
    std::function<void(VpnFacts &)> fromSession;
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
        QSize size = QSize(1180, 860); // invalid: the window's own first size
        // The real profile store (in memory), its view and the real flows
        // in place of the profile fakes.
        bool realProfiles = false;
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
    FakeTicketDesk desk{clock};
    FakeChecks checks;
    FakeLinks links;
    // The screens' link opener: the fake above, or the app's own.
    LinkOpener *linkOpener = &links;
    FakeVpnSource vpn;
    std::shared_ptr<FakeSessionStore> store = std::make_shared<FakeSessionStore>();
    api::ApiClient api;
    SessionManager sessions;
    CountriesModel countries;
    MemoryPreferences preferences;
    CountryListPrefs listPrefs{preferences};
    // The statistics history (in memory, no place of origin) and its settings.
    CountryStats stats{[] { return std::optional<RunOrigin>(); }, std::make_shared<CountryStatsMemoryStore>()};
    StatsPrefs statsPrefs{preferences};
    // With realProfiles: the clipboard and the download the flows see (the
    // file dialog is the window's).
    QString clipboard;
    std::function<OfferedFile(QUrl)> download;
    ProfileStore profileStore{std::make_shared<ProfileMemoryRepository>(), clock};
    OwnProfilesView profileView{profileStore};
    std::unique_ptr<ProfileImportFlows> realFlows;
    SupportTickets support;
    Diagnostics diagnostics;
    // The debug screen's services (none: a build without debug tools).
    DebugTools *debugTools = nullptr;
    std::function<InfoRows()> identityReport;
    std::function<QStringList()> logLines;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    Options options;
};

// The text of the shown item named `name`; empty when none is shown.
inline QString textOfShown(const ScreenWorld &w, const QString &name) { return lumaris::testing::textOf(w.shown(name)); }
// Whether the item exists and takes input.
inline bool enabled(QQuickItem *item) { return item && item->isEnabled(); }

} // namespace lumaris::app::testing
