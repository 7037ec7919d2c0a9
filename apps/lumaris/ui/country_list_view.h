#pragma once
// The country list as the home screen binds it: the toolbar's menus, the
// status line, and the sections of cards or rows (favourites, groups,
// sorting) rebuilt whenever the countries, the list settings or the VPN
// target change.

#include "country_section_rows.h"
#include "ui_kit.h"
#include "vpn_view.h"

#include "countries/country_list_prefs.h"
#include "session/countries_model.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

class CountryListView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::CountriesModel *countries READ countries WRITE setCountries NOTIFY changed)
    Q_PROPERTY(lumaris::app::CountryListPrefs *prefs READ prefs WRITE setPrefs NOTIFY changed)
    Q_PROPERTY(lumaris::app::VpnView *vpn READ vpn WRITE setVpn NOTIFY changed)
    Q_PROPERTY(lumaris::app::UiKit *ui READ ui WRITE setUi NOTIFY changed)
    // "failed", "waiting" (no session yet), "no_match" or "list".
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // The sections and their entries, kept up to date in place.
    Q_PROPERTY(lumaris::app::CountrySectionRows *sections READ sections CONSTANT)
    // "", "offline" or "online", and its text.
    Q_PROPERTY(QString statusKind READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QStringList sortValues READ sortValues NOTIFY changed)
    Q_PROPERTY(QStringList groupValues READ groupValues CONSTANT)
    Q_PROPERTY(QString sort READ sortName NOTIFY changed)
    Q_PROPERTY(QString group READ groupName NOTIFY changed)
public:
    explicit CountryListView(QObject *parent = nullptr);

    CountriesModel *countries() const { return m_countries; }
    void setCountries(CountriesModel *m);
    CountryListPrefs *prefs() const { return m_prefs; }
    void setPrefs(CountryListPrefs *p);
    VpnView *vpn() const { return m_vpn; }
    void setVpn(VpnView *v);
    UiKit *ui() const { return m_ui; }
    void setUi(UiKit *ui);

    QString body() const;
    QString errorText() const;
    bool loading() const;
    CountrySectionRows *sections() { return &m_sections; }
    QString statusKind() const;
    QString statusText() const;
    QStringList sortValues() const;
    QStringList groupValues() const;
    QString sortName() const { return m_prefs ? m_prefs->sortName() : QString(); }
    QString groupName() const { return m_prefs ? m_prefs->groupName() : QString(); }

    Q_INVOKABLE void setSort(const QString &name);
    Q_INVOKABLE void setGroup(const QString &name);
    Q_INVOKABLE void toggleFavorite(const QString &code);
    Q_INVOKABLE void setQuery(const QString &text);
    // The list-source switch: "ours" or "theirs".
    Q_INVOKABLE void setSource(const QString &name);

signals:
    void changed();
    // The status line alone (its age and minutes left move with the clock).
    void statusChanged();

private:
    void watch(QObject *source);
    // Builds the sections anew and hands the model what differs.
    void updateSections();
    std::optional<api::GeoPoint> clientPoint() const;
    QString targetCode() const;

    QPointer<CountriesModel> m_countries;
    QPointer<CountryListPrefs> m_prefs;
    QPointer<VpnView> m_vpn;
    QPointer<UiKit> m_ui;
    QString m_target;
    CountrySectionRows m_sections;
};

} // namespace lumaris::app
