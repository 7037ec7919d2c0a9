#pragma once
// What leaves the machine in an error report is scrubbed first: IP addresses
// become "<ip>", links of the app's own scheme "<link:lumaris>", the query of
// a web address "?<redacted>", e-mail addresses "<email>", device ids
// "<device-id>", key and certificate blocks "<redacted>", and any text the
// app names as secret (VPN credentials, the support e-mail) "<redacted>".
// The scrubbers never fail: a text without any of these comes back as it was.

#include <QString>
#include <QStringList>

#include <functional>

namespace lumaris::app {

// Replaces every IPv4 (dotted, dashed, after a percent escape) and IPv6
// address by "<ip>". An IPv6 candidate counts only where the character before
// it is not a word character, so C++ names ("std::string") stay as they are.
QString scrubIpAddresses(const QString &text);

// Whether the text is an IPv6 address (groups, "::", an IPv4 tail).
bool isIpv6Text(const QString &text);

// A route name as reports show it: "/" stays; a link with a scheme becomes
// "<link:" + scheme + ">", anything else "<link>".
QString scrubRoute(const QString &route);

// "lumaris:" links -> "<link:lumaris>", the query of an http(s) address ->
// "?<redacted>".
QString scrubLinks(const QString &text);

// E-mail addresses, device ids, key and certificate blocks, and the texts of
// the secrets provider.
QString scrubPersonalData(const QString &text);

// Everything above: the one scrubber every text of a report goes through.
QString scrubReportText(const QString &text);

// The texts that must never appear in a report (the VPN user name and
// password while set, the remembered support e-mail, the device id); read
// each time a report is scrubbed. None: no such texts.
void setReportSecrets(std::function<QStringList()> secrets);

} // namespace lumaris::app
