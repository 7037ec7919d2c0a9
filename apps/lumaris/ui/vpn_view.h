/*
 * Gives QML a read-only picture of the connection, with one changed signal behind every property.
 * Getters derive their values from the stored m_facts when they are read, while the tiles are made
 * once per change and kept. Commands pass to the source and return nothing; QML learns the outcome
 * when the source announces new facts and the properties are read again.
 */
#pragma once
// The VPN controller as the screens bind it: the derived texts, styles and
// flags of the connection panel, the connected view and the details, and
// the calls the screens make. Every call catches: nothing reaches QML.

#include "ui_kit.h"
#include "vpn_screen.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

// The properties have no WRITE, so QML changes state only through the invokables. Because they
// share one signal, each change re-evaluates every bound property; a value that is costly to make
// belongs in a kept member, as m_tiles is.
class VpnView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the app root hands it out")
    // Controller facts.
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(bool hasEngine READ hasEngine NOTIFY changed)
    Q_PROPERTY(bool hasHelper READ hasHelper NOTIFY changed)
    Q_PROPERTY(bool showConnected READ showConnected NOTIFY changed)
    Q_PROPERTY(QString targetCode READ targetCode NOTIFY changed)
    Q_PROPERTY(QString targetName READ targetName NOTIFY changed)
    Q_PROPERTY(bool ownProfile READ ownProfile NOTIFY changed)
    Q_PROPERTY(QString ownProfileId READ ownProfileId NOTIFY changed)
    // The connection panel.
    Q_PROPERTY(QString panelHeadline READ panelHeadline NOTIFY changed)
    Q_PROPERTY(QColor panelBackground READ panelBackground NOTIFY changed)
    Q_PROPERTY(QColor panelForeground READ panelForeground NOTIFY changed)
    Q_PROPERTY(QColor panelAccent READ panelAccent NOTIFY changed)
    Q_PROPERTY(QString panelBody READ panelBody NOTIFY changed)
    Q_PROPERTY(bool quickOffered READ quickOffered NOTIFY changed)
    Q_PROPERTY(QStringList quickCountries READ quickCountries NOTIFY changed)
    Q_PROPERTY(QString idleHint READ idleHint NOTIFY changed)
    Q_PROPERTY(QString publicIp READ publicIp NOTIFY changed)
    Q_PROPERTY(bool ipChecking READ ipChecking NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString quickTryingText READ quickTryingText NOTIFY changed)
    Q_PROPERTY(QString failedSoFarText READ failedSoFarText NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)
    Q_PROPERTY(bool killSwitchBlocking READ killSwitchBlocking NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    // A tunnel runs, starts or stops, or the kill switch still blocks: its
    // controls must stay within reach.
    Q_PROPERTY(bool tunnelControlsShown READ tunnelControlsShown NOTIFY changed)
    // The connected view.
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
    Q_PROPERTY(QVariantList glowColors READ glowColors NOTIFY changed)
    Q_PROPERTY(QString orbMode READ orbMode NOTIFY changed)
    Q_PROPERTY(QString orbCountry READ orbCountry NOTIFY changed)
    Q_PROPERTY(QString locationSubtitle READ locationSubtitle NOTIFY changed)
    Q_PROPERTY(double connectedSinceMs READ connectedSinceMs NOTIFY changed)
    Q_PROPERTY(QString exitIp READ exitIp NOTIFY changed)
    Q_PROPERTY(bool hasExitIp READ hasExitIp NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(bool verifying READ verifying NOTIFY changed)
    Q_PROPERTY(bool disconnectBusy READ disconnectBusy NOTIFY changed)
    Q_PROPERTY(QVariantList chartSamples READ chartSamples NOTIFY changed)
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    Q_PROPERTY(QStringList sheetLines READ sheetLines NOTIFY changed)

public:
    // The three references are kept as pointers and not owned: the objects must outlive the view,
    // whose getters use them without a null check.
    VpnView(VpnScreenSource &source, UpdateVerdicts &updates, UiKit &ui, QObject *parent = nullptr);

    VpnScreenSource &source() const { return *m_source; }
    // Refers to the view's own copy, which refresh() overwrites in place; a caller that needs the
    // values to stay put has to copy them.
    const VpnFacts &facts() const { return m_facts; }

    QString phase() const { return vpnPhaseName(m_facts.phase); }
    bool hasEngine() const { return m_facts.hasEngine; }
    bool hasHelper() const { return m_facts.hasHelper; }
    bool showConnected() const;
    QString targetCode() const;
    // The app:: prefix is needed: inside the class the plain name finds this member, which takes
    // no argument.
    QString targetName() const { return app::targetName(m_facts); }
    bool ownProfile() const { return m_facts.profile.has_value(); }
    QString ownProfileId() const { return m_facts.profile ? m_facts.profile->id : QString(); }

    QString panelHeadline() const;
    QColor panelBackground() const;
    QColor panelForeground() const;
    QColor panelAccent() const;
    QString panelBody() const;
    bool quickOffered() const;
    QStringList quickCountries() const { return m_facts.quickCountriesInSession; }
    QString idleHint() const;
    QString publicIp() const;
    bool ipChecking() const { return m_facts.ipChecking; }
    QString progressText() const;
    QString quickTryingText() const;
    QString failedSoFarText() const;
    QString resultText() const;
    bool killSwitchBlocking() const { return m_facts.killSwitchBlocking; }
    bool canRetry() const { return hasLastTarget(m_facts); }
    bool tunnelControlsShown() const { return app::tunnelControlsShown(m_facts); }

    QString statusLabel() const;
    QColor accent() const;
    QColor onAccent() const;
    QVariantList glowColors() const;
    QString orbMode() const { return orbModeName(statusStyleOf(m_facts).orbMode); }
    QString orbCountry() const;
    QString locationSubtitle() const { return app::locationSubtitle(m_facts); }
    double connectedSinceMs() const;
    QString exitIp() const;
    // Tells a real address from the dash that exitIp() returns without one.
    bool hasExitIp() const { return m_facts.exitIp.has_value(); }
    bool verified() const { return m_facts.verified; }
    bool verifying() const { return m_facts.verifying; }
    bool disconnectBusy() const;
    QVariantList chartSamples() const;
    // Hands out the kept list; QList shares its data, so the copy is cheap.
    QVariantList tiles() const { return m_tiles; }
    QStringList sheetLines() const;

    Q_INVOKABLE void cancel();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void dismiss();
    // Hides QObject::disconnect inside this class: code that wants to cut a signal connection here
    // must write QObject::disconnect.
    Q_INVOKABLE void disconnect();
    Q_INVOKABLE void toggleKillSwitch();
    Q_INVOKABLE void toggleLocalNetwork();
    Q_INVOKABLE void copyExitIp();
    Q_INVOKABLE void openIpInfo(QObject *view);

    // Reads the source's facts again: what they take from the session (the
    // quick target, the client's place) changes when a server list arrives,
    // which the controller does not announce.
    void refresh();

signals:
    // Comes from rebuild() after the tiles are replaced, and directly from the update verdicts,
    // which leave the tiles as they are.
    void changed();

private:
    // Remakes the tiles from the facts already held; refresh() reads new facts first and then
    // calls this.
    void rebuild();
    QVariantList makeTiles() const;
    // Looks the colour up in the theme on each call, so a colour QML already holds stays old after
    // a theme change until changed is emitted.
    QColor roleColor(Theme::Role role) const { return m_ui->theme()->role(role); }
    QCoro::Task<> changeLocalNetwork(bool allowed);

    VpnScreenSource *m_source;
    UpdateVerdicts *m_updates;
    UiKit *m_ui;
    // Has to be replaced before m_tiles is remade, as makeTiles() reads it.
    VpnFacts m_facts;
    // Derived from m_facts, the theme, the locale and the fake-IP setting; a change to any of them
    // has to go through rebuild().
    QVariantList m_tiles;
};

} // namespace lumaris::app
