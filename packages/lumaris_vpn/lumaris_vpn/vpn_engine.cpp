#include "vpn_engine.h"

#include <algorithm>
#include <limits>

namespace lumaris::vpn {

namespace {

// Bytes per second between two counter readings: the counters are the
// helper's and may be anything a 64-bit integer holds, so the growth and its
// rate are worked out wide and saturate instead of wrapping negative.
qint64 speedOf(qint64 before, qint64 after, qint64 ms)
{
    if (after <= before)
        return 0;
    const __int128 rate = (__int128(after) - before) * 1000 / ms;
    return qint64(std::min<__int128>(rate, std::numeric_limits<qint64>::max()));
}

} // namespace

TrafficSample TrafficSample::next(const std::optional<TrafficSample> &previous, Instant time, MonotonicTime tick,
                                  qint64 bytesIn, qint64 bytesOut)
{
    TrafficSample s{time, bytesIn, bytesOut, 0, 0, tick};
    if (!previous)
        return s;
    const qint64 ms = wholeMillis(tick - previous->tick);
    if (ms < 1)
        return s;
    s.speedIn = speedOf(previous->bytesIn, bytesIn, ms);
    s.speedOut = speedOf(previous->bytesOut, bytesOut, ms);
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
