/*
 * Takes the user's connect requests, checks whether they may go ahead and passes them to the VPN
 * source. Quick connects and country taps share the gate in confirmConnect; own profiles run their
 * own sequence, because a login may have to be asked for in between. The invokable methods look up
 * the item and spawn the matching coroutine. The services are held as QPointers and may go during
 * a wait, so they are tested again before the next use. The time between init and dispose is kept
 * in m_shown, which the drain and the mounted test read.
 */
#include "home_controller.h"

#include <lumaris_base/async.h>
#include <lumaris_base/log.h>
#include <lumaris_vpn/ovpn_profile.h>

namespace lumaris::app {
namespace {

const Logger kHomeControllerLog(QStringLiteral("app.ui.home"));
const Logger kImportLog(QStringLiteral("app.ui.profiles"));

} // namespace

HomeController::HomeController(QObject *parent) : QObject(parent) {}

// Covers a controller that goes without a dispose call; after an earlier dispose this does
// nothing.
HomeController::~HomeController() { dispose(); }

void HomeController::init()
{
    // A second call would connect the incoming signal twice.
    if (m_shown)
        return;
    m_shown = true;
    // The callbacks capture this, so they must not be called after dispose has cleared them.
    if (m_handles)
        m_handles->set(this, [this](api::CountryInfo c) { return tapCountryTask(std::move(c)); },
                       [this]() { return quickConnectTask(); });
    if (m_countries && !m_countries->started())
        spawn(m_countries->start(), kHomeControllerLog, QStringLiteral("country list start"));
    if (m_vpn && m_vpn->facts().phase == VpnPhase::idle)
        m_vpn->source().refreshPublicIp();
    // Connecting drains nothing by itself: imports that already wait are taken at the next signal
    // or by a direct call to drainIncomingImports.
    if (m_incoming)
        connect(m_incoming, &IncomingFiles::changed, this, &HomeController::drainIncomingImports);
}

void HomeController::dispose()
{
    if (!m_shown)
        return;
    m_shown = false;
    if (m_incoming)
        disconnect(m_incoming, nullptr, this, nullptr);
    if (m_handles)
        m_handles->clear(this);
}

bool HomeController::runOrTunnel() const
{
    const VpnFacts &f = m_vpn->facts();
    // The running flag counts on its own, so a run blocks whatever its phase is.
    return f.running || f.phase == VpnPhase::connecting || f.phase == VpnPhase::connected
           || f.phase == VpnPhase::disconnecting;
}

std::function<bool()> HomeController::mountedTest()
{
    // Holds a QPointer, so the test may outlive the controller; it then gives false, as it does
    // after dispose.
    return [self = QPointer<HomeController>(this)] { return self && self->m_shown; };
}

void HomeController::refuse(const QString &key)
{
    if (!m_ui)
        return;
    m_ui->snack()->hide();
    m_ui->showSnack(key);
}

// Reads m_vpn without testing it, so the caller has to do that first. The steps go from refusals
// that need no wait to the prompt that does.
QCoro::Task<bool> HomeController::confirmConnect()
{
    // 1.
    if (m_updates && m_updates->mandatory()) {
        refuse(QStringLiteral("panel.update_to_connect"));
        co_return false;
    }
    // 2., 3.
    const VpnPhase phase = m_vpn->facts().phase;
    // The connecting phase is let through although runOrTunnel counts it: a country tap may change
    // the target of a connect under way.
    if (runOrTunnel() && phase != VpnPhase::connecting) {
        refuse(QStringLiteral("connected.switch_blocked"));
        co_return false;
    }
    if (phase == VpnPhase::connecting)
        co_return true;
    // 4.
    if (!m_dnsPolicy)
        co_return true;
    // The task is made in a local before the wait, as in drainTask, because it carries the guard
    // of the mounted test.
    auto confirming = m_dnsPolicy->confirmDnsPolicy(mountedTest());
    co_return co_await std::move(confirming);
}

QCoro::Task<> HomeController::quickConnectTask()
{
    if (!m_vpn)
        co_return;
    // Copied before the wait, so the target connected is the one that stood when the user asked,
    // even if the facts change during the prompt.
    const auto plan = m_vpn->facts().quickTarget;
    if (!plan)
        co_return;
    // A quick connect cannot replace a run under way: say so instead of
    // dropping it.
    if (m_vpn->facts().phase == VpnPhase::connecting && !(m_updates && m_updates->mandatory())) {
        // While an update is mandatory this branch is skipped, and confirmConnect refuses with the
        // update message instead.
        refuse(QStringLiteral("connected.switch_blocked"));
        co_return;
    }
    const bool go = co_await confirmConnect();
    if (!go || !m_vpn)
        co_return;
    co_await m_vpn->source().quickConnect(*plan);
}

QCoro::Task<> HomeController::tapCountryTask(api::CountryInfo country)
{
    if (!m_vpn)
        co_return;
    const bool go = co_await confirmConnect();
    if (!go || !m_vpn)
        co_return;
    co_await m_vpn->source().switchCountry(std::move(country));
}

QCoro::Task<> HomeController::connectOwnProfileTask(ImportedProfile profile)
{
    // Tells after a wait whether the controller still exists. It has to be tested before any
    // member is read.
    QPointer<HomeController> self(this);
    // 1.
    if (m_updates && m_updates->mandatory()) {
        refuse(QStringLiteral("panel.update_to_connect"));
        co_return;
    }
    // 2.
    if (runOrTunnel()) {
        // Stricter than confirmConnect: here the connecting phase refuses too.
        refuse(QStringLiteral("connected.switch_blocked"));
        co_return;
    }
    // 3. A stored profile that no longer reads starts nothing.
    std::optional<vpn::VpnCredentials> credentials;
    bool remember = false;
    bool needsLogin = false;
    try {
        // Parsed only to learn whether the profile reads and needs a login; the result is not
        // kept, and connectProfile gets the stored profile.
        needsLogin = vpn::parseOpenVpnProfile(profile.ovpn).needsLogin();
    } catch (const std::exception &e) {
        kHomeControllerLog.warning(QStringLiteral("own profile %1 does not read").arg(profile.id), e);
        refuse(QStringLiteral("errors.generic"));
        co_return;
    }
    if (needsLogin) {
        if (!m_flows)
            co_return;
        const auto login = co_await m_flows->askProfileLogin(profile);
        if (!login || !self)
            co_return;
        credentials = login->credentials;
        remember = login->rememberUser;
    }
    // 4.
    if (!self || !m_shown)
        co_return;
    // 5.
    if (m_dnsPolicy) {
        auto confirming = m_dnsPolicy->confirmDnsPolicy(mountedTest());
        const bool go = co_await std::move(confirming);
        // Ending here leaves the profile unmarked, since markUsed comes after the prompt.
        if (!go || !self)
            co_return;
    }
    // 6. An unticked "remember" forgets a user name remembered before.
    if (m_profiles) {
        // Empty both for a profile without login and for an unticked box. The credentials tell the
        // two apart below, so only a profile that asked for a login reaches forgetUsername.
        const std::optional<QString> username =
            remember && credentials ? std::optional(credentials->username) : std::nullopt;
        co_await m_profiles->markUsed(profile.id, username);
        if (credentials && !remember && profile.username && self && m_profiles)
            co_await m_profiles->forgetUsername(profile.id);
    }
    if (!self || !m_vpn)
        co_return;
    // 7.
    co_await m_vpn->source().connectProfile(std::move(profile), credentials);
}

QCoro::Task<> HomeController::drainTask()
{
    // 1.
    if (m_draining || !m_shown || !m_incoming)
        co_return;
    // 2.
    std::optional<OfferedFile> file = m_incoming->takeFile();
    std::optional<QUrl> link;
    // One drain takes one item, files before links; a link stays in the queue while a file is
    // there.
    if (!file)
        link = m_incoming->takeLink();
    if (!file && !link)
        co_return;
    // 3.
    QPointer<HomeController> self(this);
    // No wait lies between the test of this flag and this line, so two drains cannot both pass.
    m_draining = true;
    emit drainingChanged();
    // Kept until the end, so that a failed import still clears the flag and lets the next item
    // start.
    std::exception_ptr failure;
    try {
        if (file) {
            if (m_listPrefs)
                m_listPrefs->setSource(ListSource::theirs);
            if (m_flows)
                co_await m_flows->importProfileBytes(file->bytes, ProfileSource::opened, file->name);
        } else if (m_flows) {
            // Made before the wait, not inside the co_await expression: g++
            // 12 destroys a lambda made there twice, and the guard it holds
            // with it (the settings' guard count then runs short, and the
            // settings are freed twice when they go).
            QPointer<CountryListPrefs> prefs = m_listPrefs;
            std::function<void()> beforeImport = [prefs]() {
                if (prefs)
                    prefs->setSource(ListSource::theirs);
            };
            auto importing = m_flows->importFromLink(*link, std::move(beforeImport));
            co_await std::move(importing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // 4., 5.
    m_draining = false;
    // The flag must be false before the next drain starts, or that one would return at its first
    // test. With three items waiting, each drain takes one and starts the next.
    emit drainingChanged();
    if (m_shown && m_incoming && m_incoming->hasWaiting())
        drainIncomingImports();
    // Rethrown for whoever awaits the task; from drainIncomingImports that is spawn.
    if (failure)
        std::rethrow_exception(failure);
}

void HomeController::quickConnect() { spawn(quickConnectTask(), kHomeControllerLog, QStringLiteral("quick connect")); }

void HomeController::tapCountry(const QString &code)
{
    if (!m_countries)
        return;
    // Searches the filtered list only, so a code that the filter leaves out does nothing.
    for (const auto &c : m_countries->filtered()) {
        if (c.code == code) {
            spawn(tapCountryTask(c), kHomeControllerLog, QStringLiteral("country connect"));
            return;
        }
    }
}

void HomeController::connectOwnProfile(const QString &id)
{
    if (!m_profiles)
        return;
    for (const auto &p : m_profiles->profiles()) {
        if (p.id == id) {
            // The coroutine's parameter is its own copy of the profile, so the list may change
            // while the task waits.
            spawn(connectOwnProfileTask(p), kHomeControllerLog, QStringLiteral("own-profile connect"));
            return;
        }
    }
}

void HomeController::drainIncomingImports()
{
    // The drain's failures end here, logged.
    spawn(drainTask(), kImportLog, QStringLiteral("handling an incoming import"));
}

void HomeController::refreshCountries()
{
    if (m_countries)
        spawn(m_countries->refresh(), kHomeControllerLog, QStringLiteral("country list refresh"));
}

} // namespace lumaris::app
