/*
 * Builds the app's window over scripted services, so that a test can drive whole screens and see
 * what they asked for. The fakes note calls in lists and counters and take their answers, delays
 * and failures from fields the test sets. The sample functions supply one matching set of catalog,
 * server and connection facts. ScreenWorld ties these together: the constructor fills the state,
 * show() hands it to AppRoot and loads the QML, and the remaining methods act on the window, so
 * show() must have succeeded first.
 */
#include "screen_world.h"

#include "app/app_entry.h"

#include <lumaris_base/errors.h>
#include <test_support.h>

#include <QQmlComponent>

#include <cmath>
#include <tuple>

namespace lumaris::app::testing {

using lumaris::testing::waitUntil;

// ---- Fakes ----

QCoro::Task<> FakeConsent::accept(QSet<ConsentItem> items)
{
    // Attempts are counted before the delay and the failures, so a refused one counts too.
    ++accepts;
    if (acceptTakes.count() > 0)
        co_await m_clock->sleep(acceptTakes);
    if (failAccept)
        throw StateError(QStringLiteral("consent could not be stored"));
    // An incomplete set leaves storedVersion as it was and emits nothing.
    if (!coversAllConsentItems(items))
        throw ArgumentError(QStringLiteral("items"), QStringLiteral("every consent item must be confirmed"));
    storedVersion = kRequiredVersion;
    emit changed();
}

std::optional<api::VersionVerdict> FakeUpdates::verdict() const
{
    if (!m_hasVerdict)
        return std::nullopt;
    api::VersionVerdict v;
    v.status = m_status;
    v.current = current;
    v.latest = latest;
    return v;
}

bool FakeUpdates::offerShown() const
{
    // With current 1.0 and a tolerated latest of 1.1 the offer shows. Dismissing it stores 1.1 and
    // hides it, and a later set() with 1.2 brings an offer back.
    return m_hasVerdict && m_status == api::UpdateStatus::tolerated && latest != current && latest != dismissed;
}

void FakeUpdates::dismissOffer()
{
    // Without this, a call with no offer on screen would mark the latest version as dismissed
    // before it was ever offered.
    if (!offerShown())
        return;
    dismissed = latest;
    emit changed();
}

void FakeUpdates::set(std::optional<api::UpdateStatus> status, QString newLatest)
{
    m_hasVerdict = status.has_value();
    // The fallback status is never seen, as both readers check m_hasVerdict first. An earlier
    // dismissal is kept.
    m_status = status.value_or(api::UpdateStatus::recent);
    latest = std::move(newLatest);
    emit changed();
}

QCoro::Task<> FakeProfiles::markUsed(QString id, std::optional<QString> username)
{
    // Gives "p1 as anna" with a username and plain "p1" without one.
    used << (username ? id + QStringLiteral(" as ") + *username : id);
    co_return;
}

QCoro::Task<> FakeProfiles::forgetUsername(QString id)
{
    used << QStringLiteral("forget ") + id;
    co_return;
}

QCoro::Task<> FakeFlows::openProfileImport()
{
    calls << QStringLiteral("import");
    co_return;
}

QCoro::Task<> FakeFlows::importProfileBytes(QByteArray, ProfileSource, QString fileName)
{
    calls << QStringLiteral("file ") + fileName;
    // The call is already noted, so a test finds the failed file in the list as well.
    if (fileName == failingFile)
        throw StateError(QStringLiteral("the file is no profile"));
    co_return;
}

QCoro::Task<> FakeFlows::importFromLink(QUrl link, std::function<void()> beforeImport)
{
    calls << QStringLiteral("link ") + link.toString();
    // Runs the caller's hook but imports nothing; an empty function is allowed.
    if (beforeImport)
        beforeImport();
    co_return;
}

QCoro::Task<std::optional<ProfileLogin>> FakeFlows::askProfileLogin(ImportedProfile profile)
{
    calls << QStringLiteral("login ") + profile.id;
    // Returned as a copy, so each later question gets the same login until the test changes it.
    co_return std::as_const(login);
}

std::optional<OfferedFile> FakeIncoming::takeFile()
{
    if (files.isEmpty())
        return std::nullopt;
    // Files leave in the order they were queued, and each is handed out once.
    return files.takeFirst();
}

std::optional<QUrl> FakeIncoming::takeLink()
{
    if (links.isEmpty())
        return std::nullopt;
    return links.takeFirst();
}

QCoro::Task<bool> FakeDnsPolicy::confirmDnsPolicy(std::function<bool()> mounted)
{
    // The question may stay open for long, and this object can be gone when the answer comes.
    // After the wait, members are touched only through this pointer.
    QPointer<FakeDnsPolicy> self(this);
    ++asked;
    // Without a conflict nobody is asked: the preset answer is returned and choices stays
    // unchanged.
    if (!conflict)
        co_return bool(answer);
    // Checked before the question is put, so a screen that has gone gets no dialog and the result
    // is false.
    if (mounted && !mounted())
        co_return false;
    auto asking = askDnsPolicy(*conflict);
    const DnsPolicyChoice choice = co_await std::move(asking);
    if (self)
        self->choices << dnsPolicyChoiceName(choice);
    // Anything but cancel lets the caller go on.
    co_return choice != DnsPolicyChoice::cancel;
}

QCoro::Task<> FakeDnsPolicy::forgetAnswer()
{
    store(std::nullopt);
    co_return;
}

QCoro::Task<api::TicketReceipt> FakeTicketDesk::send(api::SupportTicket ticket)
{
    if (hold) {
        // Waits until the test releases it, which lets a screen be looked at while sending. The
        // failure below is read only after that, so it can still be set during the wait.
        const SharedFuture<> released = hold->future();
        co_await released;
    }
    if (failure)
        std::rethrow_exception(failure);
    // Only tickets that went through are recorded; a failure has left before this line.
    tickets << ticket;
    constexpr auto kLast = "23456789ABCDEFGH";
    // The last character follows the number of tickets: the first ends in 2, the ninth in A, and
    // the 17th in 2 again.
    co_return api::TicketReceipt{QStringLiteral("LU-7K4M9QX") + QLatin1Char(kLast[(tickets.size() - 1) % 16]),
                                 m_clock->now()};
}

QCoro::Task<TicketFacts> FakeTicketDesk::extra()
{
    ++factRequests;
    co_return std::as_const(extraFacts);
}

QList<DiagnosticCheck> FakeChecks::checks()
{
    // The check calls back into this object, which must therefore outlive whoever holds the list.
    return {DiagnosticCheck{QStringLiteral("scripted"), [this] { return find(); }}};
}

QCoro::Task<QList<DiagnosticFinding>> FakeChecks::find()
{
    // Counted at the start, so a run still on hold is already visible to the test.
    ++runs;
    if (hold) {
        const SharedFuture<> released = hold->future();
        co_await released;
    }
    co_return std::as_const(findings);
}

QCoro::Task<> FakeVpnSource::retry()
{
    calls << QStringLiteral("retry");
    co_return;
}

QCoro::Task<> FakeVpnSource::disconnect()
{
    calls << QStringLiteral("disconnect");
    co_return;
}

QCoro::Task<> FakeVpnSource::quickConnect(api::QuickConnectPlan plan)
{
    calls << QStringLiteral("quick ") + plan.order;
    co_return;
}

QCoro::Task<> FakeVpnSource::switchCountry(api::CountryInfo country)
{
    calls << QStringLiteral("switch ") + country.code;
    co_return;
}

QCoro::Task<> FakeVpnSource::connectProfile(ImportedProfile profile, std::optional<vpn::VpnCredentials>)
{
    // The credentials are not noted, so a test can only see which profile was asked for.
    calls << QStringLiteral("profile ") + profile.id;
    co_return;
}

void FakeVpnSource::setKillSwitch(bool wanted)
{
    calls << (wanted ? QStringLiteral("kill switch on") : QStringLiteral("kill switch off"));
    // The facts change as well, so the screen shows the switch in its new position.
    update([wanted](VpnFacts &f) { f.killSwitchWanted = wanted; });
}

QCoro::Task<bool> FakeVpnSource::setAllowLan(bool allowed)
{
    calls << (allowed ? QStringLiteral("allow lan on") : QStringLiteral("allow lan off"));
    // A refusal is noted as a call but leaves the facts alone, so the screen keeps the old value.
    if (!lanTaken)
        co_return false;
    update([allowed](VpnFacts &f) { f.allowLan = allowed; });
    co_return true;
}

QCoro::Task<std::optional<api::CachedSession>> FakeSessionStore::load()
{
    // A non-empty text makes the load fail with an I/O error that carries it.
    if (!failure.isEmpty())
        throw FileSystemError(failure, QStringLiteral("session.json"), EIO);
    co_return std::as_const(cached); // a member: not moved away
}

// ---- Sample data ----

api::ServerCatalog sampleCatalog(Instant now)
{
    const auto country = [](const char *code, const char *name, qint64 servers, const char *continent, qint64 udp,
                            qint64 tcp, std::optional<double> uptime, std::optional<qint64> rtt, double lat, double lon) {
        api::CountryInfo c;
        c.code = QLatin1String(code);
        c.name = QLatin1String(name);
        c.servers = servers;
        c.continent = QLatin1String(continent);
        c.udp = udp;
        c.tcp = tcp;
        c.uptime = uptime;
        c.bestRttMs = rtt;
        c.lat = lat;
        c.lon = lon;
        return c;
    };
    api::ServerCatalog c;
    c.session = QStringLiteral("6f1c2b1e-3c1d-4f5e-9a7b-0c1d2e3f4a5b");
    c.dataVersion = 7;
    c.createdAt = now;
    c.expiresAt = now + std::chrono::hours(2);
    // In each row UDP and TCP add up to the servers, as 8 + 4 = 12 for Germany. Sweden has neither
    // uptime nor round-trip time, for the screens that must cope without them. Germany stays
    // first, because connectedFacts() takes the first entry as its country.
    c.countries = {country("DE", "Germany", 12, "EU", 8, 4, 99.2, 18, 51.0, 10.0),
                   country("NL", "Netherlands", 9, "EU", 6, 3, 97.5, 22, 52.1, 5.3),
                   country("US", "United States", 31, "NA", 20, 11, 88.0, 95, 38.0, -97.0),
                   country("JP", "Japan", 5, "AS", 5, 0, 79.0, 210, 36.0, 138.0),
                   country("SE", "Sweden", 4, "EU", 2, 2, std::nullopt, std::nullopt, 62.0, 15.0)};
    // Summed from the rows, so the total follows any edit to them: 12 + 9 + 31 + 5 + 4 = 61.
    for (const auto &ci : c.countries)
        c.serverCount += ci.servers;
    api::ClientLocation here;
    here.city = QStringLiteral("Berlin");
    here.country = QStringLiteral("DE");
    here.lat = 52.52;
    here.lon = 13.40;
    c.client = here;
    c.quickConnect = api::QuickConnectPlan{QStringLiteral("q7"),
                                           {QStringLiteral("DE"), QStringLiteral("NL"), QStringLiteral("US"),
                                            QStringLiteral("JP"), QStringLiteral("SE")},
                                           2};
    return c;
}

vpn::ServerCandidate sampleServer()
{
    // Agrees with connectedFacts(): the country is its first catalog entry, and the endpoint's
    // address is the exit IP there.
    vpn::ServerCandidate s;
    s.hash = QStringLiteral("de-fra-3");
    s.proto = QStringLiteral("udp");
    s.endpoint = QStringLiteral("198.51.100.23:1194");
    s.country = QStringLiteral("DE");
    s.attempt = 2;
    s.total = 5;
    s.city = QStringLiteral("Frankfurt");
    s.region = QStringLiteral("Hesse");
    s.isp = QStringLiteral("Example Carrier GmbH");
    s.uptime = 99.4;
    s.rttMs = 21;
    s.connectionType = QStringLiteral("Cable/DSL");
    s.timeZone = QStringLiteral("Europe/Berlin");
    s.lat = 50.11;
    s.lon = 8.68;
    s.accuracyKm = 20;
    return s;
}

VpnFacts connectedFacts(Instant now)
{
    const api::ServerCatalog catalog = sampleCatalog(now);
    VpnFacts f;
    f.phase = VpnPhase::connected;
    f.hasEngine = true;
    f.hasHelper = true;
    f.country = catalog.countries.first();
    vpn::ConnectAttempt attempt(sampleServer());
    attempt.outcome = vpn::AttemptOutcome::working;
    attempt.connectedMs = 3456;
    attempt.probe = vpn::ServerProbeResult::success(std::chrono::milliseconds(41));
    attempt.exitIp = QStringLiteral("198.51.100.23");
    vpn::RunResult result;
    result.phase = vpn::ConnectorPhase::connected;
    result.baselineIp = QStringLiteral("203.0.113.50");
    result.attempts = {attempt, attempt};
    result.attempt = attempt;
    f.result = result;
    vpn::TunnelSnapshot snapshot;
    // 754 seconds is 12 minutes 34 seconds of connection time.
    snapshot.connectedAt = now - std::chrono::seconds(754);
    for (int i = 0; i < 60; ++i) {
        vpn::TrafficSample s;
        // One sample a second, oldest first: i = 0 lies 60 seconds back and i = 59 one second
        // back.
        s.time = now - std::chrono::seconds(60 - i);
        // The waves swing by at most 550,000 around 600,000, so the speed stays between 50,000 and
        // 1,150,000 and never turns negative. Being computed, the curve is the same on each run.
        s.speedIn = qint64(600'000 + 400'000 * std::sin(i / 6.0) + 150'000 * std::sin(i / 1.7));
        s.speedOut = qint64(90'000 + 40'000 * std::sin(i / 4.0 + 1));
        s.bytesIn = 80'000'000 + i * s.speedIn;
        s.bytesOut = 12'000'000 + i * s.speedOut;
        snapshot.samples << s;
    }
    // Taken from the last sample, so the totals and the end of the curve agree.
    snapshot.bytesIn = snapshot.samples.last().bytesIn;
    snapshot.bytesOut = snapshot.samples.last().bytesOut;
    f.snapshot = snapshot;
    f.publicIp = QStringLiteral("203.0.113.50");
    f.killSwitchActive = true;
    f.killSwitchWanted = true;
    f.allowLan = false;
    f.dnsServers = {QStringLiteral("10.8.0.1"), QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112")};
    f.exitIp = QStringLiteral("198.51.100.23");
    f.verified = true;
    f.triedCount = 1;
    f.quickTarget = catalog.quickConnect;
    f.quickCountriesInSession = catalog.quickConnect->countries;
    f.clientPoint = catalog.client->coordinates();
    return f;
}

// ---- The world ----

namespace {

// Longer than the theme's colour animation.
constexpr int kSchemeChange = 350;

// Answers no at once, without touching the network.
QCoro::Task<bool> noBaseServer() { co_return false; }

} // namespace

// Members are built in the order the class declares them, not in the order written here. The
// checks must therefore be declared before diagnostics, which calls them during construction. The
// support callbacks read the desk when they are called, so a test may change its facts after this.
ScreenWorld::ScreenWorld(Options o)
    : api(api::BaseServerList({QUrl(QStringLiteral("http://127.0.0.1:9"))}), nullptr, {}, noBaseServer, {}, clock),
      sessions(api, store, clock), countries(sessions, clock),
      support(
          preferences, [this](api::SupportTicket t) { return desk.send(std::move(t)); },
          [this] { return desk.appFacts; }, [this] { return desk.extra(); }, clock),
      diagnostics(checks.checks(), {}, clock), options(o)
{
    consent.storedVersion = o.consentVersion;
    wording.setConsoleLogging(false);
    lumaris::testing::runTask(wording.initialise(QLocale(QStringLiteral("en"))));
    // Only fills the store, with a time half an hour before the fake clock's now; nothing is
    // loaded from it here.
    if (o.withSession)
        store->cached = api::CachedSession{sampleCatalog(clock.now()), clock.now() - std::chrono::minutes(30)};
    const api::ServerCatalog catalog = sampleCatalog(clock.now());
    vpn.current.hasEngine = true;
    vpn.current.hasHelper = true;
    vpn.current.publicIp = QStringLiteral("203.0.113.50");
    vpn.current.quickTarget = catalog.quickConnect;
    vpn.current.quickCountriesInSession = catalog.quickConnect->countries;
    vpn.current.killSwitchWanted = true;
}

ScreenWorld::~ScreenWorld()
{
    // The window and its screens go before the services they read.
    engine.reset();
    // The root got a plain pointer to realFlows in show(), so it has to go before them.
    root.reset();
    realFlows.reset();
}

bool ScreenWorld::show()
{
    AppRoot::Services s;
    s.countries = &countries;
    s.vpn = &vpn;
    s.listPrefs = &listPrefs;
    s.updates = &updates;
    s.consent = &consent;
    s.block = &block;
    s.base = &base;
    s.profiles = &profiles;
    s.profileFlows = &flows;
    // Swaps the profile list and the flows together, so that what the real flows import is what
    // the screen lists.
    if (options.realProfiles) {
        ProfileImportFlows::Platform platform;
        platform.clipboardText = [this] { return clipboard; };
        platform.download = [this](QUrl url) -> QCoro::Task<OfferedFile> {
            // With no download function set, every link fails as unreachable.
            if (!download)
                throw ProfileDownloadException(ProfileDownloadError::unreachable);
            const OfferedFile file = download(url);
            co_return file;
        };
        realFlows = std::make_unique<ProfileImportFlows>(profileStore, clock, std::move(platform));
        s.profiles = &profileView;
        s.profileFlows = realFlows.get();
    }
    s.incoming = &incoming;
    s.dnsPolicy = &dnsPolicy;
    s.stats = &stats;
    s.statsPrefs = &statsPrefs;
    s.support = &support;
    s.diagnostics = &diagnostics;
    // This and the other optional parts below are read once, so a test must set them before
    // show().
    s.links = linkOpener;
    s.clock = &clock;
    s.translator = &translator;
    s.debugTools = debugTools;
    s.identityReport = identityReport;
    s.logLines = logLines;
    root = std::make_unique<AppRoot>(s);
    // Motion and theme are set before the QML loads, so the first frame already has them.
    root->ui()->motion()->setSetting(lumaris::testing::testMotionReduced() ? QStringLiteral("on") : QStringLiteral("off"));
    root->ui()->theme()->setDark(options.dark);
    engine = std::make_unique<QQmlApplicationEngine>();
    // Sends QML warnings to the test log, where a broken binding can be noticed.
    QObject::connect(engine.get(), &QQmlEngine::warnings, engine.get(), [](const QList<QQmlError> &warnings) {
        for (const QQmlError &w : warnings)
            qWarning("%s", qPrintable(w.toString()));
    });
    showRootView(*engine, &translator, root.get());
    const auto roots = engine->rootObjects();
    // QML that fails to load leaves no root object, and show() then returns false.
    window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!window)
        return false;
    // A default QSize is invalid and keeps the size the QML gives the window.
    if (options.size.isValid())
        window->resize(options.size);
    return QTest::qWaitForWindowExposed(window) && lumaris::testing::waitForFrame(window);
}

void ScreenWorld::setDark(bool dark)
{
    root->ui()->theme()->setDark(dark);
    // The change of scheme animates its colours over 200 ms.
    QTest::qWait(kSchemeChange);
    lumaris::testing::waitForFrame(window);
}

void ScreenWorld::resize(QSize size)
{
    window->resize(size);
    // The platform may apply a new size late. The wait ends after two seconds either way.
    waitUntil([&] { return window->size() == size; }, 2000);
    lumaris::testing::waitForFrame(window);
}

bool ScreenWorld::waitShown(const QString &name, int limitMs) const
{
    return waitUntil([&] { return shown(name) != nullptr; }, limitMs);
}

bool ScreenWorld::waitGone(const QString &name, int limitMs) const
{
    return waitUntil([&] { return shown(name) == nullptr; }, limitMs);
}

bool ScreenWorld::tap(const QString &name)
{
    // Layouts place their items when the next frame is prepared.
    lumaris::testing::waitForFrame(window);
    QQuickItem *item = shown(name);
    if (!lumaris::testing::click(item))
        return false;
    // Delivers what the click has queued before the caller looks at the result.
    QCoreApplication::processEvents();
    return true;
}

QString ScreenWorld::snack() const
{
    QQuickItem *text = shown(QStringLiteral("snack-text"));
    // An empty text means that no snack is showing.
    return text ? lumaris::testing::textOf(text) : QString();
}

void ScreenWorld::screenshots(const QString &screen)
{
    // Real wording is put in for the pictures only and taken out again at the end.
    translator.setWording(&wording);
    for (const bool dark : {false, true}) {
        setDark(dark);
        const QString path = lumaris::testing::saveScreenshot(
            window, screen + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
        // A picture that could not be saved only warns and does not stop the test.
        if (path.isEmpty())
            qWarning("screenshot %s not written", qPrintable(screen));
    }
    // The value must be the number 1; a word such as "true" reads as 0 and skips the tour.
    if (qEnvironmentVariableIntValue("LUMARIS_SCREEN_TOUR") == 1) {
        // The same screen as a new user meets it: light, dark and German at
        // 400 and 2,500 px wide.
        Translations german;
        german.setConsoleLogging(false);
        lumaris::testing::runTask(german.initialise(QLocale(QStringLiteral("de"))));
        const QSize before = window->size();
        for (const int width : {400, 2500}) {
            resize(QSize(width, width == 400 ? 860 : 1400));
            // Three variants at two widths make six pictures a screen, with names like
            // "tour-home-400-dark".
            for (const auto &[variant, dark, words] : {std::tuple{"light", false, &wording},
                                                       std::tuple{"dark", true, &wording},
                                                       std::tuple{"de", false, &german}}) {
                // Set before setDark(), whose wait and frame also give the new words time to be
                // laid out.
                translator.setWording(words);
                setDark(dark);
                lumaris::testing::saveScreenshot(window, QStringLiteral("tour-%1-%2-%3").arg(screen).arg(width).arg(QLatin1String(variant)));
            }
        }
        // The German texts die with this block, so the translator must let go of them first.
        translator.setWording(nullptr);
        resize(before);
    }
    translator.setWording(nullptr);
    // Ends in the light scheme, whatever options.dark said.
    setDark(false);
}

} // namespace lumaris::app::testing
