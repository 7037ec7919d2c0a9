#pragma once
// Two periodic telemetry samples: the process's memory with the VPN state
// every 600 s, and once a UTC day how many own profiles the user keeps.

#include <lumaris_base/clock.h>

#include <functional>

namespace lumaris::app {

class Preferences;
class TelemetryQueue;

// The process's resident memory in MiB; 0 when it cannot be read.
double residentMemoryMb();

class StateSampler {
public:
    static constexpr Duration kPeriod = std::chrono::seconds(600);

    // `connected`: whether the VPN controller's phase is connected now.
    StateSampler(TelemetryQueue &queue, std::function<bool()> connected, std::function<double()> memoryMb,
                 Clock &clock = systemClock());
    ~StateSampler();

    // Takes the present state and starts the timer.
    void start();
    // On every change of the VPN controller: a phase that became connected
    // is one more connect since the app started.
    void onChange();
    // One sample: "memory" {state, connects} with the resident MiB.
    void sample();
    qint64 connects() const { return m_connects; }

private:
    TelemetryQueue *m_queue;
    std::function<bool()> m_connected;
    std::function<double()> m_memoryMb;
    Clock *m_clock;
    bool m_wasConnected = false;
    qint64 m_connects = 0;
    TimerHandle m_timer;
};

class ProfileCountSampler {
public:
    static constexpr Duration kPeriod = std::chrono::seconds(3600);
    static constexpr const char *kSampledDayKey = "custom_profiles_sampled_day";

    ProfileCountSampler(TelemetryQueue &queue, std::function<int()> profileCount, Preferences &preferences,
                        std::function<bool()> consentAccepted, Clock &clock = systemClock());
    ~ProfileCountSampler();

    // Samples at once, then every hour.
    void start();
    // With consent, at most once per UTC day: "custom_profiles" {count}.
    bool sample();

private:
    TelemetryQueue *m_queue;
    std::function<int()> m_profileCount;
    Preferences *m_preferences;
    std::function<bool()> m_consentAccepted;
    Clock *m_clock;
    TimerHandle m_timer;
};

} // namespace lumaris::app
