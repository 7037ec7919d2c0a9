/*
 * Turns a world file named on the command line into the options the composition root takes. Two
 * functions work on the arguments and look for the same first "--world": one returns the value
 * after it, the other cuts the pair out of the list. The reader then bounds the file's size before
 * parsing it, and sets an optional setting only when its key is present, so the others keep their
 * defaults. A bad value raises an exception, so no half-filled options are returned.
 */
#include "local_world.h"

#include <lumaris_api/api_errors.h>
#include <lumaris_api/json_reader.h>
#include <lumaris_base/errors.h>
#include <lumaris_base/json.h>

#include <QFile>

#include <cerrno>

namespace lumaris::app {
namespace {

const QString kWorldArgument = QStringLiteral("--world");
constexpr qint64 kMaxWorldFileBytes = 64 * 1024;

QStringList stringsAt(const api::JsonReader &reader, const QString &key)
{
    QStringList texts;
    if (!reader.has(key))
        return texts;
    const Json &list = reader.json().at(key.toStdString());
    const QString path = reader.pathOf(key);
    if (!list.is_array())
        throw api::ApiParseException(QStringLiteral("not a list"), path);
    // One wrong element rejects the whole list, and the error's path points at that element.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string())
            throw api::ApiParseException(QStringLiteral("not a text"), api::JsonReader::elementPath(path, qsizetype(i)));
        texts << QString::fromStdString(list[i].get<std::string>());
    }
    return texts;
}

} // namespace

std::optional<QString> localWorldFile(const QStringList &args)
{
    const qsizetype at = args.indexOf(kWorldArgument);
    if (at < 0)
        return std::nullopt;
    // The size test must come first, as it guards the index: with three arguments and "--world"
    // last, at + 1 is 3 and there is no args[3].
    if (at + 1 >= args.size() || args[at + 1].isEmpty())
        throw ArgumentError(kWorldArgument, QStringLiteral("needs the world's file"));
    return args[at + 1];
}

QStringList withoutLocalWorld(QStringList args)
{
    const qsizetype at = args.indexOf(kWorldArgument);
    // The count is clamped for a trailing "--world": at 1 of 2 arguments, min(2, 1) removes one.
    if (at >= 0)
        args.remove(at, std::min<qsizetype>(2, args.size() - at));
    return args;
}

ComposeOptions readLocalWorld(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("cannot read the world's file"), file, ENOENT);
    // Asking for one byte more than the limit tells a file of exactly 65536 bytes, which passes,
    // from a longer one without reading the rest.
    const QByteArray bytes = f.read(kMaxWorldFileBytes + 1);
    if (bytes.size() > kMaxWorldFileBytes)
        throw FileSystemError(QStringLiteral("the world's file is too large"), file, EFBIG);
    const api::JsonReader world = api::JsonReader::from(parseJson(bytes));

    ComposeOptions options;
    const QUrl api(world.string(QStringLiteral("api")));
    if (!api.isValid() || (api.scheme() != QLatin1String("http") && api.scheme() != QLatin1String("https")))
        throw api::ApiParseException(QStringLiteral("not an http(s) URL"), world.pathOf(QStringLiteral("api")));
    options.baseServers = QList<QUrl>{api};
    if (const auto port = world.optInteger(QStringLiteral("helper_port"))) {
        // Checked before the narrowing below, where 65537 would wrap to port 1.
        if (*port < 1 || *port > 65535)
            throw api::ApiParseException(QStringLiteral("not a port"), world.pathOf(QStringLiteral("helper_port")));
        options.helper.port = quint16(*port);
    }
    if (world.has(QStringLiteral("ip_check"))) {
        const api::JsonReader check =
            world.nested(world.json().at("ip_check"), world.pathOf(QStringLiteral("ip_check")));
        vpn::IpCheckEndpoints endpoints;
        endpoints.literal = stringsAt(check, QStringLiteral("literal"));
        endpoints.hostname = stringsAt(check, QStringLiteral("hostname"));
        endpoints.caFile = check.optString(QStringLiteral("ca_file")).value_or(QString());
        options.ipCheckEndpoints = endpoints;
    }
    if (world.has(QStringLiteral("tunnel_dns")))
        options.tunnelDns = stringsAt(world, QStringLiteral("tunnel_dns"));
    // Apps of several users in one world each need a port of their own.
    if (const auto port = world.optInteger(QStringLiteral("automation_port"))) {
        if (*port < 1 || *port > 65535)
            throw api::ApiParseException(QStringLiteral("not a port"), world.pathOf(QStringLiteral("automation_port")));
        options.automation = AutomationPlace{quint16(*port), std::nullopt};
    }
    return options;
}

} // namespace lumaris::app
