/*
 * Turns a confirmed set of consent items into one JSON setting, and that setting back into a
 * version and a time held in memory. The constructor calls load(), which reads the setting through
 * readRecord; accept() and reset() change the members first, then await the preferences, then emit
 * changed(). accepted() looks at the version in memory alone, so it already gives the new answer
 * while the write is pending. load() itself emits nothing.
 */
#include "consent.h"
#include "own_pages.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <algorithm>
#include <limits>

namespace lumaris::app {
namespace {

const Logger kConsentLog(QStringLiteral("app.consent"));

// consentItemNamed, coversAllConsentItems and accept() all walk this table, so a new enum value
// must be added here too, or it is neither found, required nor recorded.
constexpr ConsentItem kAllItems[] = {ConsentItem::termsAndPrivacy, ConsentItem::adult, ConsentItem::updates};

// The stored record's "version" and "accepted_at"; raises FormatError for
// anything that cannot be read.
std::pair<int, std::optional<Instant>> readRecord(const QString &text)
{
    const Json record = parseJson(text);
    if (!record.is_object())
        throw FormatError(QStringLiteral("consent record is not an object"));
    int version = 0;
    // A record without a version keeps 0, which is below kRequiredVersion: it reads without an
    // error but counts as not accepted.
    if (record.contains("version")) {
        // Unsigned values are capped before the cast to qint64: 18446744073709551615 would
        // otherwise turn into -1 and count as no consent. Capped and then clamped it becomes
        // 2147483647, which accepted() takes as given.
        const Json &v = record["version"];
        if (!v.is_number_integer())
            throw FormatError(QStringLiteral("\"version\" is not an integer"));
        // A version past the int range is as good as "accepted"; it is never
        // written by this app, so it is clamped rather than wrapped.
        const qint64 wide = v.is_number_unsigned()
                                ? qint64(std::min<quint64>(v.get<quint64>(), quint64(std::numeric_limits<qint64>::max())))
                                : v.get<qint64>();
        version = int(std::clamp<qint64>(wide, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    std::optional<Instant> acceptedAt;
    if (record.contains("accepted_at")) {
        // The key may be absent, but a null under it is refused here, and load() then drops the
        // version along with the time.
        const Json &t = record["accepted_at"];
        if (!t.is_string())
            throw FormatError(QStringLiteral("\"accepted_at\" is not a text"));
        acceptedAt = parseIso8601(jsonString(t));
        if (!acceptedAt)
            throw FormatError(QStringLiteral("\"accepted_at\" is not a valid time"), jsonString(t));
    }
    return {version, acceptedAt};
}

} // namespace

QString consentItemName(ConsentItem item)
{
    switch (item) {
    case ConsentItem::termsAndPrivacy:
        return QStringLiteral("termsAndPrivacy");
    case ConsentItem::adult:
        return QStringLiteral("adult");
    case ConsentItem::updates:
        return QStringLiteral("updates");
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new item is not handled above.
    return {};
}

QString consentItemText(ConsentItem item)
{
    return QStringLiteral("ConsentItem.") + consentItemName(item);
}

std::optional<ConsentItem> consentItemNamed(const QString &name)
{
    for (ConsentItem item : kAllItems)
        if (consentItemName(item) == name)
            return item;
    return std::nullopt;
}

bool coversAllConsentItems(const QSet<ConsentItem> &items)
{
    for (ConsentItem item : kAllItems)
        if (!items.contains(item))
            return false;
    return true;
}

QUrl Consent::termsLink()
{
    return QUrl(QString::fromLatin1(own_pages::kTerms));
}

QUrl Consent::privacyLink()
{
    return QUrl(QString::fromLatin1(own_pages::kPrivacy));
}

Consent::Consent(Preferences &preferences, QString appVersion, Clock &clock, QObject *parent)
    : QObject(parent), m_preferences(preferences), m_appVersion(std::move(appVersion)), m_clock(&clock)
{
    load();
}

void Consent::load()
{
    // 1.
    const std::optional<QString> stored = m_preferences.getString(kSettingKey);
    if (!stored)
        return;
    // readRecord finishes before either member is written, and the catch below resets both, so a
    // bad record never leaves a new version beside an old time.
    try {
        // 2.
        const auto [version, acceptedAt] = readRecord(*stored);
        m_version = version;
        m_acceptedAt = acceptedAt;
        // 3.
        if (m_version < kRequiredVersion)
            kConsentLog.info(QStringLiteral("consent v%1 outdated, asking v%2").arg(m_version).arg(kRequiredVersion));
    } catch (const std::exception &e) {
        // 4.
        kConsentLog.warning(QStringLiteral("stored consent unreadable, asking again: ") + describeError(e));
        m_version = 0;
        m_acceptedAt.reset();
    }
}

QCoro::Task<> Consent::accept(QSet<ConsentItem> items)
{
    // 1.
    if (!coversAllConsentItems(items))
        throw ArgumentError(QStringLiteral("items"), QStringLiteral("every consent item must be confirmed"));
    // 2.
    m_version = kRequiredVersion;
    m_acceptedAt = m_clock->now();
    // 3.
    Json itemNames = Json::array();
    // Written from the table rather than from the set, whose iteration order is undefined, so the
    // stored list has the same order each time.
    for (ConsentItem item : kAllItems)
        itemNames.push_back(consentItemName(item).toStdString());
    // readRecord takes only "version" and "accepted_at" back from this record; the other entries
    // have no effect on accepted().
    const Json record = {{"version", kRequiredVersion},
                         {"accepted_at", toIso8601(*m_acceptedAt).toStdString()},
                         {"app_version", m_appVersion.toStdString()},
                         {"items", itemNames},
                         {"terms", termsLink().toString().toStdString()},
                         {"privacy", privacyLink().toString().toStdString()}};
    const QString text = toJsonText(record);
    co_await m_preferences.setString(kSettingKey, text);
    // 4.
    kConsentLog.info(QStringLiteral("consent v%1 accepted").arg(kRequiredVersion));
    emit changed();
}

QCoro::Task<> Consent::reset()
{
    m_version = 0;
    m_acceptedAt.reset();
    co_await m_preferences.remove(kSettingKey);
    kConsentLog.info(QStringLiteral("consent reset"));
    emit changed();
}

Json Consent::toJson() const
{
    // For an outdated record the two versions differ: a stored 4 gives "accepted" false, "version"
    // 4 and "required_version" 5.
    return Json{{"accepted", accepted()},
                {"version", m_version},
                {"required_version", kRequiredVersion},
                {"accepted_at", m_acceptedAt ? Json(toIso8601(*m_acceptedAt).toStdString()) : Json(nullptr)}};
}

} // namespace lumaris::app
