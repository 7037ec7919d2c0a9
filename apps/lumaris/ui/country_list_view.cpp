/*
 * Turns the country model, the list preferences, the VPN state and the UI kit into ready-made
 * texts and rows for a country list. Changes in these sources funnel into changed(), which the
 * constructor wires to statusChanged() and to a full rebuild of the sections. Two sources are
 * filtered first: VPN changes pass only when the highlighted country differs, and clock ticks
 * touch only the status line. User choices go the other way, into the preferences or the model,
 * and come back through their changed() signals.
 */
#include "country_list_view.h"

#include "countries/country_sections.h"

#include <lumaris_api/api_errors.h>

namespace lumaris::app {

// Qt calls slots in the order they were connected. As these two come first, the sections are
// already rebuilt when a later direct listener of changed() runs, but not yet when statusChanged()
// goes out.
CountryListView::CountryListView(QObject *parent) : QObject(parent)
{
    connect(this, &CountryListView::changed, this, &CountryListView::statusChanged);
    connect(this, &CountryListView::changed, this, &CountryListView::updateSections);
}

void CountryListView::watch(QObject *source)
{
    // The source is known only as a QObject, so the signal is looked up by its text at run time. A
    // source must have a signal spelled exactly changed(), or the connection fails with no compile
    // error.
    if (source)
        connect(source, SIGNAL(changed()), this, SIGNAL(changed()));
}

void CountryListView::setCountries(CountriesModel *m)
{
    m_countries = m;
    watch(m);
    emit changed();
}

void CountryListView::setPrefs(CountryListPrefs *p)
{
    m_prefs = p;
    watch(p);
    emit changed();
}

void CountryListView::setVpn(VpnView *v)
{
    m_vpn = v;
    // Stored before connecting, so the first VPN change is compared with the target already in
    // use. Going from connecting to connected in the same country emits nothing; losing the
    // connection makes the target empty and does emit.
    m_target = targetCode();
    // The controller changes with every traffic sample; the list only
    // follows the target it highlights.
    if (v)
        connect(v, &VpnView::changed, this, [this]() {
            const QString target = targetCode();
            if (target == m_target)
                return;
            m_target = target;
            emit changed();
        });
    emit changed();
}

void CountryListView::setUi(UiKit *ui)
{
    m_ui = ui;
    if (ui) {
        // The rows hold translated strings, not keys, so a new language needs a rebuild.
        connect(ui, &UiKit::localeChanged, this, &CountryListView::changed);
        // Only the status line moves with the clock; the sections stay.
        connect(ui->ticker(), &Ticker::ticked, this, [this]() {
            if (m_countries && m_countries->snapshot())
                emit statusChanged();
        });
    }
    emit changed();
}

QString CountryListView::body() const
{
    if (!m_countries)
        return QStringLiteral("waiting");
    // Tested before the snapshot, so a failed phase wins even when an earlier snapshot is still
    // held. A loading phase with a snapshot goes on to show the list.
    if (m_countries->phase() == CountriesPhase::failed)
        return QStringLiteral("failed");
    if (!m_countries->snapshot())
        return QStringLiteral("waiting");
    return m_countries->filtered().isEmpty() ? QStringLiteral("no_match") : QStringLiteral("list");
}

QString CountryListView::errorText() const
{
    // The service's own answer (a refusal with its reason) is shown as it
    // came; every other failure (no host answered, a broken answer) is the
    // API client's text for the log, not for a person.
    if (m_countries && m_countries->lastError()) {
        // Rethrowing is the way to get at the type inside an exception_ptr. Nothing escapes: the
        // last handler swallows other types, and the generic text below is used.
        try {
            std::rethrow_exception(m_countries->lastError());
        } catch (const api::ApiHttpException &e) {
            // An empty message, or one that only repeats the status, such as "HTTP 503" for status
            // 503, gives no reason and falls through to the generic text.
            if (!e.message().isEmpty() && e.message() != QStringLiteral("HTTP %1").arg(e.status()))
                return e.message();
        } catch (...) {
        }
    }
    return m_ui ? m_ui->tr(QStringLiteral("errors.unreachable")) : QString();
}

bool CountryListView::loading() const { return m_countries && m_countries->phase() == CountriesPhase::loading; }

std::optional<api::GeoPoint> CountryListView::clientPoint() const
{
    if (!m_countries || !m_countries->snapshot() || !m_countries->snapshot()->config.client)
        return std::nullopt;
    return m_countries->snapshot()->config.client->coordinates();
}

// Empty unless the VPN is connecting or connected and its country is known. Both setVpn() and
// updateSections() rely on this, so the change check and the highlight agree.
QString CountryListView::targetCode() const
{
    if (!m_vpn)
        return {};
    const VpnFacts &f = m_vpn->facts();
    if ((f.phase == VpnPhase::connecting || f.phase == VpnPhase::connected) && f.country)
        return f.country->code;
    return {};
}

void CountryListView::updateSections()
{
    QList<SectionRow> rows;
    // Without all three sources the rows stay empty, and the call at the end clears what was shown
    // before.
    if (m_countries && m_prefs && m_ui) {
        const Translate tr = m_ui->translate();
        const QString target = targetCode();
        const auto sections = buildCountrySections(m_countries->filtered(), m_prefs->favorites(), m_prefs->group(),
                                                   clientPoint(), m_prefs->sort());
        for (const CountrySection &s : sections) {
            SectionRow row;
            // The title stays an untranslated key, empty for a section without one; titleText is
            // its translated, upper-case form.
            row.title = s.title.value_or(QString());
            if (s.title)
                row.titleText = tr(QStringLiteral("sections.") + *s.title, {}).toUpper();
            row.entries.reserve(s.entries.size());
            for (const CountryEntry &e : s.entries) {
                const api::CountryInfo &c = e.country;
                // Two subtitles are built side by side, and only line gets the uptime. A country
                // with 3 UDP and 2 TCP, an uptime and a distance gives code, mix, distance on the
                // card and code, mix, uptime, distance on the line.
                QStringList card{c.code}, line{c.code};
                // Left out only when both counts are zero; 3 UDP and 0 TCP still shows the mix.
                if (c.udp + c.tcp > 0) {
                    const QString mix = tr(QStringLiteral("countries.proto_mix"),
                                           {{QStringLiteral("udp"), c.udp}, {QStringLiteral("tcp"), c.tcp}});
                    card << mix;
                    line << mix;
                }
                // Rounded to whole numbers, so 99.6 reads as 100. The text is empty when no uptime
                // is known.
                const QString uptime = c.uptime ? tr(QStringLiteral("countries.uptime"),
                                                     {{QStringLiteral("n"), QString::number(*c.uptime, 'f', 0)}})
                                                : QString();
                if (c.uptime)
                    line << uptime;
                // Present only when the section builder could work out a distance, for which it is
                // given the client's point.
                if (e.distanceKm) {
                    card << formatDistance(tr, *e.distanceKm);
                    line << formatDistance(tr, *e.distanceKm);
                }
                // The target test checks for an empty string first, so that no row is highlighted
                // when there is no target.
                row.entries << QVariantMap{{QStringLiteral("code"), c.code},
                                           {QStringLiteral("name"), c.name},
                                           {QStringLiteral("servers"), e.servers},
                                           {QStringLiteral("serversText"),
                                            tr(QStringLiteral("countries.servers"), {{QStringLiteral("n"), e.servers}})},
                                           {QStringLiteral("favorite"), e.favorite},
                                           {QStringLiteral("cardSubtitle"), card.join(QStringLiteral(" · "))},
                                           {QStringLiteral("subtitle"), line.join(QStringLiteral(" · "))},
                                           {QStringLiteral("uptimeText"), uptime},
                                           {QStringLiteral("target"), !target.isEmpty() && c.code == target}};
            }
            rows << row;
        }
    }
    m_sections.setSections(rows);
}

QString CountryListView::statusKind() const
{
    if (!m_countries || !m_countries->snapshot())
        return {};
    return m_countries->snapshot()->source == api::SessionSource::cache ? QStringLiteral("offline")
                                                                         : QStringLiteral("online");
}

QString CountryListView::statusText() const
{
    if (!m_countries || !m_countries->snapshot() || !m_ui)
        return {};
    const api::SessionSnapshot &s = *m_countries->snapshot();
    const Instant now = m_ui->clock().now();
    // The age is counted from the fetch time to now, which is why this line must follow the
    // ticker. The age label is itself a key with arguments, translated before it goes into the
    // outer text.
    if (s.source == api::SessionSource::cache) {
        const KeyText age = ageLabel(s.fetchedAt, now);
        return m_ui->tr(QStringLiteral("countries.status_offline"), {{QStringLiteral("age"), m_ui->tr(age.key, age.args)}});
    }
    QString text = m_ui->tr(QStringLiteral("countries.status_online"),
                            {{QStringLiteral("servers"), groupDigits(s.config.serverCount)},
                             {QStringLiteral("countries"), int(s.config.countries.size())}});
    if (m_ui->devActions()) {
        // Never below 0: an expired session shows 0 minutes left.
        const qint64 minutes = std::max<qint64>(0, (s.config.expiresAt - now).count() / 60'000'000);
        text += QStringLiteral(" · ")
                + m_ui->tr(QStringLiteral("countries.session_left"), {{QStringLiteral("minutes"), minutes}});
    }
    return text;
}

QStringList CountryListView::sortValues() const
{
    QStringList values{QStringLiteral("servers"), QStringLiteral("name"), QStringLiteral("uptime"),
                       QStringLiteral("latency")};
    // Distance needs the client's point, but it is also kept while it is the stored sort, so that
    // the current choice does not vanish from the list.
    if (clientPoint() || (m_prefs && m_prefs->sort() == CountrySort::distance))
        values << QStringLiteral("distance");
    return values;
}

QStringList CountryListView::groupValues() const
{
    return {QStringLiteral("none"), QStringLiteral("continent"), QStringLiteral("protocol"), QStringLiteral("quality")};
}

// An unknown name is ignored, as in setGroup() and setSource(). Nothing is emitted here: the list
// follows once the preferences report their change.
void CountryListView::setSort(const QString &name)
{
    if (const auto v = countrySortNamed(name); v && m_prefs)
        m_prefs->setSort(*v);
}

void CountryListView::setGroup(const QString &name)
{
    if (const auto v = countryGroupNamed(name); v && m_prefs)
        m_prefs->setGroup(*v);
}

void CountryListView::toggleFavorite(const QString &code)
{
    if (m_prefs)
        m_prefs->toggleFavorite(code);
}

void CountryListView::setSource(const QString &name)
{
    if (const auto v = listSourceNamed(name); v && m_prefs)
        m_prefs->setSource(*v);
}

// The text goes to the model, whose filtered() result feeds both body() and the sections.
void CountryListView::setQuery(const QString &text)
{
    if (m_countries)
        m_countries->setQuery(text);
}

} // namespace lumaris::app
