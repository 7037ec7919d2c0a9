#pragma once
// The inputs of the automation's bypass check: does an API call made while
// the tunnel is up really go around it? The check pings the current base
// server through the API client, probes it and every configured base server
// through the probe client, and judges each answer against the tunnel's
// exit address.

#include "discovery/probe_client.h"

#include <lumaris_api/api_answers.h>
#include <lumaris_base/json.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QUrl>

#include <functional>
#include <optional>

namespace lumaris::app {

struct AutomationHooks {
    QString kind = QStringLiteral("none"); // the bypass connector in use
    std::function<std::optional<QUrl>()> baseServer;
    std::function<QList<QUrl>()> hosts;
    std::function<bool()> tunnelUp;
    std::function<std::optional<QString>()> exitIp;
    std::function<QCoro::Task<api::PingAnswer>(QUrl)> ping;
    std::function<QCoro::Task<ProbeResult>(QUrl)> probe;

    // {"kind", "tunnel_up", "exit_ip", "base", "api", "probe", "hosts",
    // "verdict"}; without a base server {"kind", "tunnel_up", "exit_ip",
    // "verdict": "failed", "error"} and nothing is sent.
    QCoro::Task<Json> checkBypass() const;
};

} // namespace lumaris::app
