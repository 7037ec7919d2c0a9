// The profile sanitiser (on the shared profile reader): any text is cleaned
// or refused; a second pass over what it wrote removes nothing and changes
// nothing; and taking the DNS lines out of a cleaned profile leaves one that
// the sanitiser keeps as it is.

#include <fuzz_support.h>

#include "ovpnconf/profile_sanitizer.h"

using namespace lumaris::helper::ovpnconf;
using lumaris::fuzzing::require;

namespace {

void requireUnchanged(const QString &text, const char *property)
{
    const SanitizeResult again = sanitize(text);
    require(again.ok(), property, again.error.value_or(QString()) + QStringLiteral("\n") + text);
    require(again.removed.isEmpty(), property, again.removed.join(u',') + QStringLiteral("\n") + text);
    require(again.text == text, property, again.text + QStringLiteral("\n--- was\n") + text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The profile reaches the helper as a JSON string.
    const QString profile = QString::fromUtf8(lumaris::fuzzing::bytesOf(data, size));
    const SanitizeResult first = sanitize(profile);
    if (!first.ok()) {
        require(first.text.isEmpty() && first.removed.isEmpty(), "a refused profile gives no text");
        return 0;
    }
    requireUnchanged(first.text, "a second pass removes nothing and changes nothing");
    require(sanitize(first.text).needsCredentials == first.needsCredentials, "a second pass asks for the same login");

    const TakenDns taken = takeDns(first.text);
    requireUnchanged(taken.text, "a cleaned profile without its DNS lines stays clean");
    remoteIps(first.text);
    gatewayRouteIps(first.text);
    return 0;
}
