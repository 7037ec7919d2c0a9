// The server catalogue of "/v1/config" and the session cache record that
// keeps one: any bytes are read or refused (FormatError for no JSON,
// ApiParseException otherwise); what is read, written, reads back equal.

#include <fuzz_support.h>

#include <lumaris_api/server_catalog.h>
#include <lumaris_base/errors.h>

using namespace lumaris;
using namespace lumaris::api;
using lumaris::fuzzing::require;

namespace {

template <class T, class Read> std::optional<T> readOrNone(Read read)
{
    try {
        return read();
    } catch (const ApiParseException &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Json document;
    try {
        document = parseJson(lumaris::fuzzing::bytesOf(data, size));
    } catch (const FormatError &) {
        return 0;
    }

    const auto catalog = readOrNone<ServerCatalog>([&] { return ServerCatalog::fromJson(JsonReader::from(Json(document))); });
    if (catalog) {
        const QByteArray written = toJsonBytes(catalog->toJson());
        const auto again = readOrNone<ServerCatalog>(
            [&] { return ServerCatalog::fromJson(JsonReader::from(parseJson(written))); });
        require(again && *again == *catalog, "a catalogue written reads back equal", QString::fromUtf8(written));
    }

    const auto cached = readOrNone<CachedSession>([&] { return CachedSession::fromJson(Json(document)); });
    if (cached) {
        const QByteArray written = toJsonBytes(cached->toJson());
        const auto again = readOrNone<CachedSession>([&] { return CachedSession::fromJson(parseJson(written)); });
        require(again && *again == *cached, "a cached session written reads back equal", QString::fromUtf8(written));
    }
    return 0;
}
