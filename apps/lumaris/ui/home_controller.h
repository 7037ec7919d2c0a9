#pragma once
// The home screen's logic: its connect gate (mandatory update, a run or
// tunnel under way, the DNS-policy prompt), quick connect, country taps,
// own-profile connects, draining the incoming imports, and the two
// automation slots it fills while it is shown. The QML screen makes one,
// hands it the screen's services, and calls init() and dispose().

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

class HomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::VpnView *vpn MEMBER m_vpn)
    Q_PROPERTY(lumaris::app::CountriesModel *countries MEMBER m_countries)
    Q_PROPERTY(lumaris::app::CountryListPrefs *listPrefs MEMBER m_listPrefs)
    Q_PROPERTY(lumaris::app::UpdateVerdicts *updates MEMBER m_updates)
    Q_PROPERTY(lumaris::app::OwnProfiles *profiles MEMBER m_profiles)
    Q_PROPERTY(lumaris::app::ProfileFlows *flows MEMBER m_flows)
    Q_PROPERTY(lumaris::app::IncomingFiles *incoming MEMBER m_incoming)
    Q_PROPERTY(lumaris::app::DnsPolicyPrompt *dnsPolicy MEMBER m_dnsPolicy)
    Q_PROPERTY(lumaris::app::ScreenHandles *handles MEMBER m_handles)
    Q_PROPERTY(lumaris::app::UiKit *ui MEMBER m_ui)
    Q_PROPERTY(bool draining READ draining NOTIFY drainingChanged)
    // [{id, name, active}] of the own profiles, in the store's order.
    Q_PROPERTY(QVariantList ownProfiles READ ownProfiles NOTIFY ownProfilesChanged)
public:
    explicit HomeController(QObject *parent = nullptr);
    ~HomeController() override;

    Q_INVOKABLE void init();
    Q_INVOKABLE void dispose();
    Q_INVOKABLE void quickConnect();
    Q_INVOKABLE void tapCountry(const QString &code);
    Q_INVOKABLE void connectOwnProfile(const QString &id);
    Q_INVOKABLE void drainIncomingImports();
    Q_INVOKABLE void refreshCountries();
    Q_INVOKABLE void openProfileImport();

    bool draining() const { return m_draining; }
    QVariantList ownProfiles() const;

    QCoro::Task<bool> confirmConnect();
    QCoro::Task<> quickConnectTask();
    QCoro::Task<> tapCountryTask(api::CountryInfo country);
    QCoro::Task<> connectOwnProfileTask(ImportedProfile profile);
    QCoro::Task<> drainTask();

signals:
    void drainingChanged();
    void ownProfilesChanged();

private:
    bool shown() const { return m_shown; }
    bool runOrTunnel() const;
    void refuse(const QString &key);

    QPointer<VpnView> m_vpn;
    QPointer<CountriesModel> m_countries;
    QPointer<CountryListPrefs> m_listPrefs;
    QPointer<UpdateVerdicts> m_updates;
    QPointer<OwnProfiles> m_profiles;
    QPointer<ProfileFlows> m_flows;
    QPointer<IncomingFiles> m_incoming;
    QPointer<DnsPolicyPrompt> m_dnsPolicy;
    QPointer<ScreenHandles> m_handles;
    QPointer<UiKit> m_ui;
    bool m_shown = false;
    bool m_draining = false;
    QVariantList m_rows;
};

} // namespace lumaris::app
