#pragma once
// The root view's object: every service a screen needs, handed to Main.qml
// once as its required property "root". The root gate hands each screen
// the services it lists; nothing else reaches QML.

#include "screen_services.h"
#include "ui_kit.h"
#include "ui_support.h"
#include "vpn_view.h"

#include "countries/country_list_prefs.h"
#include "session/countries_model.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

class AppRoot : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the composition root builds it")
    Q_PROPERTY(lumaris::app::CountriesModel *countries READ countries CONSTANT)
    Q_PROPERTY(lumaris::app::VpnView *vpn READ vpn CONSTANT)
    Q_PROPERTY(lumaris::app::CountryListPrefs *listPrefs READ listPrefs CONSTANT)
    Q_PROPERTY(lumaris::app::UpdateVerdicts *updates READ updates CONSTANT)
    Q_PROPERTY(lumaris::app::ConsentRecord *consent READ consent CONSTANT)
    Q_PROPERTY(lumaris::app::BlockNotices *block READ block CONSTANT)
    Q_PROPERTY(lumaris::app::BaseSearch *base READ base CONSTANT)
    Q_PROPERTY(lumaris::app::OwnProfiles *profiles READ profiles CONSTANT)
    Q_PROPERTY(lumaris::app::ProfileFlows *profileFlows READ profileFlows CONSTANT)
    Q_PROPERTY(lumaris::app::IncomingFiles *incoming READ incoming CONSTANT)
    Q_PROPERTY(lumaris::app::DnsPolicyPrompt *dnsPolicy READ dnsPolicy CONSTANT)
    Q_PROPERTY(lumaris::app::ScreenHandles *handles READ handles CONSTANT)
    Q_PROPERTY(lumaris::app::UiKit *ui READ ui CONSTANT)
    Q_PROPERTY(bool hasDebugTools READ hasDebugTools CONSTANT)
    // The fixed menu: [{id, route, icon, labelKey}].
    Q_PROPERTY(QVariantList menuEntries READ menuEntries CONSTANT)
public:
    struct Services {
        CountriesModel *countries = nullptr;
        VpnScreenSource *vpn = nullptr;
        CountryListPrefs *listPrefs = nullptr;
        UpdateVerdicts *updates = nullptr;
        ConsentRecord *consent = nullptr;
        BlockNotices *block = nullptr;
        BaseSearch *base = nullptr;
        OwnProfiles *profiles = nullptr;
        ProfileFlows *profileFlows = nullptr;
        IncomingFiles *incoming = nullptr;
        DnsPolicyPrompt *dnsPolicy = nullptr;
        LinkOpener *links = nullptr;
        bool hasDebugTools = false;
        AppFlavor flavor = AppFlavor::current();
        Clock *clock = nullptr;
        QObject *translator = nullptr;
    };

    explicit AppRoot(Services services, QObject *parent = nullptr);
    ~AppRoot() override;

    CountriesModel *countries() const { return m_s.countries; }
    VpnView *vpn() { return &m_vpn; }
    CountryListPrefs *listPrefs() const { return m_s.listPrefs; }
    UpdateVerdicts *updates() const { return m_s.updates; }
    ConsentRecord *consent() const { return m_s.consent; }
    BlockNotices *block() const { return m_s.block; }
    BaseSearch *base() const { return m_s.base; }
    OwnProfiles *profiles() const { return m_s.profiles; }
    ProfileFlows *profileFlows() const { return m_s.profileFlows; }
    IncomingFiles *incoming() const { return m_s.incoming; }
    DnsPolicyPrompt *dnsPolicy() const { return m_s.dnsPolicy; }
    ScreenHandles *handles() { return &m_handles; }
    UiKit *ui() { return &m_ui; }
    bool hasDebugTools() const { return m_s.hasDebugTools; }
    QVariantList menuEntries() const;
    // The route names this build has.
    QStringList routeNames() const;

    // The name of a country of the current session; the code when unknown.
    Q_INVOKABLE QString countryName(const QString &code) const;
    // Logs INFO "open <route>" on "app.ui.menu".
    Q_INVOKABLE void logMenuRoute(const QString &route) const;
    // Leaves the application through the platform.
    Q_INVOKABLE void exitApp() const;

private:
    Services m_s;
    UiKit m_ui;
    VpnView m_vpn;
    ScreenHandles m_handles;
};

// The consent screen's state: the ticked items and whether an acceptance runs.
class ConsentForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::ConsentRecord *consent READ consent WRITE setConsent NOTIFY changed)
    Q_PROPERTY(lumaris::app::UiKit *ui MEMBER m_ui)
    Q_PROPERTY(QStringList ticked READ ticked NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
    Q_PROPERTY(QString titleKey READ titleKey NOTIFY changed)
    Q_PROPERTY(QString leadKey READ leadKey NOTIFY changed)
public:
    using QObject::QObject;
    ConsentRecord *consent() const { return m_consent; }
    // The wording follows the stored consent, also when it is set after the
    // screen's texts were first bound.
    void setConsent(ConsentRecord *consent);
    QStringList ticked() const;
    bool busy() const { return m_busy; }
    bool canContinue() const { return !m_busy && coversAllConsentItems(m_ticked); }
    QString titleKey() const;
    QString leadKey() const;

    Q_INVOKABLE void toggle(const QString &item);
    Q_INVOKABLE void accept();
    Q_INVOKABLE void openTerms();
    Q_INVOKABLE void openPrivacy();

signals:
    void changed();

private:
    QCoro::Task<> acceptTask();
    bool olderConsent() const;

    QPointer<ConsentRecord> m_consent;
    QPointer<UiKit> m_ui;
    QSet<ConsentItem> m_ticked;
    bool m_busy = false;
};

} // namespace lumaris::app
