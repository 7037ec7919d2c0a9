// The import check on the bytes of a picked file or a downloaded profile:
// any bytes give a verdict, the same one when they are checked again. What it
// accepts is what the helper runs: read back with the shared reader, every
// directive is one the directive table allows as spelt, none names a file
// or a proxy credentials file and none is one the app removes; the helper's
// sanitiser takes the text as it is stored (own profiles are sent so); and
// the stored text checked once more is accepted as it is. What the check
// calls unsupported when it reads the text, the helper refuses too.

#include <fuzz_support.h>

#include "profiles/import_check.h"

#include <ovpnconf/profile_sanitizer.h>

#include <lumaris_base/json.h>
#include <lumaris_base/ovpn/directive_table.h>
#include <lumaris_base/ovpn/profile_reader.h>

#include <QStringDecoder>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;
namespace ovpnconf = lumaris::helper::ovpnconf;

namespace {

const QString kFileName = QStringLiteral("office_vpn.ovpn");

QString verdict(const ImportCheck &c)
{
    return (c.error ? importErrorName(*c.error) : QStringLiteral("accepted")) + QStringLiteral(" | ")
        + c.suggestedName + QStringLiteral(" | ") + c.text.value_or(QString()) + QStringLiteral(" | ")
        + c.missingFiles.join(u',') + QStringLiteral(" | ") + c.removedLines.join(u',') + QStringLiteral(" | ")
        + c.duplicateOf.value_or(QString());
}

// Every directive of a reading, those of <connection> blocks included.
QList<ovpn::Directive> directivesOf(const ovpn::ReadProfile &read)
{
    QList<ovpn::Directive> out;
    for (const ovpn::Entry &e : read.entries) {
        if (e.kind == ovpn::Entry::Kind::directive)
            out << e.directive;
        else
            out << e.block.directives;
    }
    return out;
}

void requireHelperRuns(const QString &stored)
{
    const ovpn::ReadProfile read = ovpn::readProfile(stored.toUtf8());
    require(read.ok(), "an accepted profile reads back", read.error + QStringLiteral("\n") + stored);
    for (const ovpn::Directive &d : directivesOf(read)) {
        const QByteArray option = d.option();
        const ovpn::DirectiveRule *rule = ovpn::directiveRule(option);
        const QString line = QString::fromUtf8(ovpn::writeDirective(d.fields));
        require(rule && d.spelledExactly(), "every stored option is one the table knows", line);
        require(rule->app != ovpn::DirectiveAction::deny, "nothing the app removes is stored", line);
        if (rule->helper == ovpn::DirectiveAction::proxyCredentials)
            require(!ovpn::proxyCredentialsSource(option, d.arguments()), "no stored proxy takes credentials from elsewhere",
                    line);
        if (rule->helper == ovpn::DirectiveAction::credentials)
            require(d.arguments().isEmpty(), "a stored login asks at connect time", line);
    }

    const ovpnconf::SanitizeResult asStored = ovpnconf::sanitize(stored);
    require(asStored.ok(), "the helper runs an accepted profile as it is stored",
            asStored.error.value_or(QString()) + u'\n' + stored);
    // The "start" request carries the text as a JSON string.
    require(toJsonBytes(Json(stored.toStdString())).size() <= 2 * kMaxImportBytes + 2,
            "an accepted profile fits the helper's request line", QString::number(stored.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = lumaris::fuzzing::bytesOf(data, size);
    const ImportCheck first = checkImportBytes(bytes, 0, {}, kFileName);
    const ImportCheck again = checkImportBytes(bytes, 0, {}, kFileName);
    require(verdict(first) == verdict(again), "the same bytes get the same verdict", verdict(first) + u'\n' + verdict(again));

    if (first.accepted()) {
        require(first.text.has_value() && first.profile.has_value(), "an accepted profile has its text and digest");
        requireHelperRuns(*first.text);
        const ImportCheck stored = checkImportText(*first.text, 0, {}, kFileName);
        require(stored.accepted() && stored.text == first.text && stored.removedLines.isEmpty(),
                "a stored text is accepted as it is", verdict(stored));
        const ImportCheck duplicate = checkImportBytes(bytes, 1, {{*first.text, QStringLiteral("Office")}}, kFileName);
        require(duplicate.error == ImportError::duplicate && duplicate.duplicateOf == QStringLiteral("Office"),
                "a stored text is found again", verdict(duplicate));
        return 0;
    }
    require(!first.text.has_value(), "a refused profile is not stored", verdict(first));

    // A text the check cannot read as openvpn does, the helper refuses as well.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.contains(QChar(0)) || bytes.size() > kMaxImportBytes)
        return 0;
    // Normalised as the check does. Its reading puts a byte-order mark
    // before the text, in place of the offered one normalising took, so that
    // a mark the text still starts with counts as one after the start: the
    // helper reads the same.
    QString normalised = text;
    if (normalised.startsWith(QChar(0xFEFF)))
        normalised.remove(0, 1);
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalised.replace(u'\r', u'\n');
    normalised = normalised.trimmed();
    const SanitizedProfile sanitized = sanitizeProfile(normalised);
    if (sanitized.unsupported) {
        const ovpnconf::SanitizeResult helper = ovpnconf::sanitize(QChar(0xFEFF) + normalised);
        require(!helper.ok(), "what the check cannot take, the helper refuses", *sanitized.unsupported);
    }
    return 0;
}
