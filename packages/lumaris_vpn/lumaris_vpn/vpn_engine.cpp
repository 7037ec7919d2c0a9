#include "vpn_engine.h"

namespace lumaris::vpn {

TrafficSample TrafficSample::next(const std::optional<TrafficSample> &previous, Instant time, MonotonicTime tick,
                                  qint64 bytesIn, qint64 bytesOut)
{
    TrafficSample s{time, bytesIn, bytesOut, 0, 0, tick};
    if (!previous)
        return s;
    const qint64 ms = wholeMillis(tick - previous->tick);
    if (ms < 1)
        return s;
    s.speedIn = std::max<qint64>(0, bytesIn - previous->bytesIn) * 1000 / ms;
    s.speedOut = std::max<qint64>(0, bytesOut - previous->bytesOut) * 1000 / ms;
    return s;
}

Json TrafficSample::toJson() const
{
    Json j = Json::object();
    j["bytes_in"] = bytesIn;
    j["bytes_out"] = bytesOut;
    j["speed_in"] = speedIn;
    j["speed_out"] = speedOut;
    return j;
}

QString EngineRefusal::toString() const { return QStringLiteral("refused(%1)").arg(enumName(kind)); }

QString VpnCredentials::toString() const { return QStringLiteral("VpnCredentials(%1, ***)").arg(username); }

} // namespace lumaris::vpn
