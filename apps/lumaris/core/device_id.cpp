/*
 * Derives an id for this machine and holds it in a service that fetches it under a time limit.
 * load() starts fetch(), which awaits the reader, checks the result and fills m_id; callers wait
 * on the shared future and then read id() or wireText(), which may still be empty. Only a timeout
 * or an exception leads to scheduleRetry(), whose timer clears the future and calls load() again.
 * A missing or invalid id is final.
 */
#include "device_id.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include <chrono>

namespace lumaris::app {
namespace {

const Logger kDeviceIdLog(QStringLiteral("app.device"));

// This application's id in the derivation of its machine id; fixed for good,
// since changing it changes every device's id.
constexpr auto kAppIdHex = "ad58b4806d1648a3bed27359a98decfd";

// A machine-id file is 33 bytes; anything much longer is not one.
constexpr qint64 kMachineIdReadLimit = 256;

} // namespace

QString deviceIdKindName(DeviceIdKind kind)
{
    switch (kind) {
    case DeviceIdKind::machineGuid: return QStringLiteral("machineGuid");
    }
    return {};
}

// The label becomes the prefix that isValidDeviceIdText checks, so a new kind's label must be
// added to that pattern too, or fetch() will refuse its ids.
QString deviceIdKindLabel(DeviceIdKind kind)
{
    switch (kind) {
    case DeviceIdKind::machineGuid: return QStringLiteral("mg");
    }
    return {};
}

QString toString(DeviceIdKind kind) { return QStringLiteral("DeviceIdKind.") + deviceIdKindName(kind); }

QString DeviceId::wireText() const { return deviceIdKindLabel(kind) + QLatin1Char(':') + value; }

QString DeviceId::logForm() const
{
    // A value of up to 4 characters is shown whole, without the ellipsis; "ab12cd34" is cut to
    // "ab12" and the ellipsis.
    const QString shown = value.size() <= kDeviceIdLogPrefix ? value : value.left(kDeviceIdLogPrefix) + QChar(0x2026);
    return deviceIdKindLabel(kind) + QLatin1Char(':') + shown;
}

bool DeviceId::isValid() const { return isValidDeviceIdText(wireText()); }

bool isValidDeviceIdText(const QString &wireText)
{
    // The whole text must match, and the value needs at least 8 characters: "mg:1234567" fails and
    // "mg:12345678" passes. A derived GUID gives 3 + 36 = 39 characters.
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("(android|dc|hw|mg):[A-Za-z0-9+/=_-]{8,}")));
    return wireText.size() <= kDeviceIdMaxLength && rule.match(wireText).hasMatch();
}

std::optional<QString> appSpecificMachineGuid(const QString &machineIdText)
{
    static const QRegularExpression machineIdRule(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{32}")));
    // The newline that ends a machine-id file would fail the anchored pattern, so it is trimmed
    // off first.
    const QString text = machineIdText.trimmed();
    if (!machineIdRule.match(text).hasMatch())
        return std::nullopt;
    const QByteArray machineId = QByteArray::fromHex(text.toLatin1());
    // HMAC-SHA256 keyed with the machine id over the app id, cut to 128 bits
    // and marked as a random (version 4) UUID, as sd_id128_get_machine_app_specific does.
    QByteArray id = QMessageAuthenticationCode::hash(QByteArray::fromHex(kAppIdHex), machineId,
                                                     QCryptographicHash::Sha256)
                        .left(16);
    // Byte 6 keeps its low four bits and byte 8 its low six: 0xAB becomes 0x4B, and 0xFF becomes
    // 0xBF. In the text the third group therefore starts with 4 and the fourth with 8, 9, a or b.
    id[6] = char((quint8(id[6]) & 0x0F) | 0x40);
    id[8] = char((quint8(id[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(id.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-')
        + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

// A file that cannot be opened or parsed gives nullopt, not an exception, so fetch() logs it as no
// device id and does not retry.
QCoro::Task<std::optional<DeviceId>> readMachineGuid(QString machineIdFile)
{
    QFile file(machineIdFile);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const QByteArray bytes = file.read(kMachineIdReadLimit);
    const auto guid = appSpecificMachineGuid(QString::fromLatin1(bytes));
    if (!guid)
        co_return std::nullopt;
    co_return DeviceId{DeviceIdKind::machineGuid, *guid};
}

DeviceIdService::DeviceIdService(Duration timeout, std::vector<Duration> retryDelays, Reader reader, Clock &clock)
    : m_timeout(timeout), m_retryDelays(std::move(retryDelays)), m_reader(std::move(reader)), m_clock(&clock)
{
    // Wrapped in a lambda because Reader takes no arguments, and only a direct call can fill in
    // the default file path.
    if (!m_reader)
        m_reader = []() { return readMachineGuid(); };
}

// The timer's callback captures this, so a pending retry must not outlive the service.
DeviceIdService::~DeviceIdService() { m_retryTimer.cancel(); }

SharedFuture<void> DeviceIdService::load()
{
    if (!m_inFlight.isValid())
        m_inFlight = SharedFuture<void>::fromTask(fetch());
    return m_inFlight;
}

std::optional<QString> DeviceIdService::wireText() const
{
    if (!m_id)
        return std::nullopt;
    return m_id->wireText();
}

Json DeviceIdService::toJson() const
{
    Json out = Json::object();
    // The free function needs its qualified name here, since plain toJson would find this member
    // and hide it.
    out["kind"] = m_id ? lumaris::toJson(deviceIdKindName(m_id->kind)) : Json(nullptr);
    out["id"] = m_id ? lumaris::toJson(m_id->logForm()) : Json(nullptr);
    return out;
}

QCoro::Task<> DeviceIdService::fetch()
{
    bool failed = false;
    try {
        const auto result = co_await withTimeout(m_reader(), m_timeout, *m_clock);
        if (!result) {
            kDeviceIdLog.info(QStringLiteral("no device id on this platform"));
        } else if (result->isValid()) {
            m_id = *result;
            kDeviceIdLog.info(QStringLiteral("device id ") + result->logForm());
        } else {
            kDeviceIdLog.warning(QStringLiteral("device id %1 has an invalid format; not sent").arg(result->logForm()));
        }
    } catch (const TimeoutError &) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count();
        kDeviceIdLog.warning(QStringLiteral("device id not available within %1s").arg(seconds));
        failed = true;
    } catch (const std::exception &e) {
        kDeviceIdLog.warning(QStringLiteral("device id unavailable: ") + describeError(e));
        failed = true;
    }
    if (failed)
        scheduleRetry();
}

void DeviceIdService::scheduleRetry()
{
    // m_retries is never reset, so the delays are used up over the service's whole life: the three
    // default ones allow four attempts at most, counting the first.
    if (m_retries >= int(m_retryDelays.size()))
        return;
    const Duration delay = m_retryDelays[size_t(m_retries)];
    ++m_retries;
    m_retryTimer.cancel();
    // The future must be cleared before load(), which would otherwise hand back the finished one
    // and fetch nothing. Futures given out earlier belong to their own attempt and do not wait for
    // this one.
    m_retryTimer = m_clock->schedule(delay, [this]() {
        m_inFlight = {};
        load();
    });
}

} // namespace lumaris::app
