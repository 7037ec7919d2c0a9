#pragma once
// The own-profile list as the profiles page and the home screen show it:
// one row per stored profile (name, first server, login, last use), and the
// row and header actions, which run the profile flows. The QML view makes
// one and hands it the services.

#include "screen_services.h"
#include "ui_kit.h"
#include "vpn_view.h"

#include "profiles/import_check.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

// What a row's subtitle says of a profile at `now`.
struct ProfileRowFacts {
    std::optional<QString> server; // "UDP · 203.0.113.5:1194"; none for a text without a remote
    bool login = false;            // the profile asks for a user name and password
    std::optional<KeyText> used;   // the age of the last use
};
ProfileRowFacts profileRowFacts(const ImportedProfile &profile, Instant now);

class ProfilesController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaris::app::OwnProfiles *profiles READ profiles WRITE setProfiles NOTIFY rowsChanged)
    Q_PROPERTY(lumaris::app::ProfileFlows *flows MEMBER m_flows)
    Q_PROPERTY(lumaris::app::UiKit *ui READ ui WRITE setUi NOTIFY rowsChanged)
    // With the controller's facts, the row of the profile being connected
    // or connected is selected.
    Q_PROPERTY(lumaris::app::VpnView *vpn READ vpn WRITE setVpn NOTIFY rowsChanged)
    // [{id, name, subtitle, selected}], in the store's order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(int count READ count NOTIFY rowsChanged)
    Q_PROPERTY(int max READ max CONSTANT)
    Q_PROPERTY(bool atLimit READ atLimit NOTIFY rowsChanged)
public:
    using QObject::QObject;

    OwnProfiles *profiles() const { return m_profiles; }
    void setProfiles(OwnProfiles *profiles);
    UiKit *ui() const { return m_ui; }
    void setUi(UiKit *ui);
    VpnView *vpn() const { return m_vpn; }
    void setVpn(VpnView *vpn);

    QVariantList rows() const { return m_rows; }
    int count() const { return m_profiles ? m_profiles->count() : 0; }
    int max() const { return kMaxProfiles; }
    bool atLimit() const { return count() >= kMaxProfiles; }

    Q_INVOKABLE void openImport();
    Q_INVOKABLE void showDetails(const QString &id);
    Q_INVOKABLE void rename(const QString &id);
    Q_INVOKABLE void remove(const QString &id);

signals:
    void rowsChanged();

private:
    std::optional<ImportedProfile> byId(const QString &id) const;
    void rebuild();

    QPointer<OwnProfiles> m_profiles;
    QPointer<ProfileFlows> m_flows;
    QPointer<UiKit> m_ui;
    QPointer<VpnView> m_vpn;
    QVariantList m_rows;
};

} // namespace lumaris::app
