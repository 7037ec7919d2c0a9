// OpenVPN's management lines as the helper splits and classifies them: the
// splitter always moves on through the bytes, every line is classified, and
// the credential commands the helper writes for any value read back, the way
// openvpn tokenises a command, as exactly that value (line ends removed).

#include <fuzz_support.h>

#include "mgmt/management_line.h"

#include <lumaris_base/ovpn/profile_reader.h>

using namespace lumaris::helper;
using namespace lumaris::helper::mgmt;
using lumaris::fuzzing::require;

namespace {

void checkCommand(const QString &command, const QByteArray &name, const QString &value)
{
    QString expected = value;
    expected.remove(u'\r').remove(u'\n');
    const lumaris::ovpn::Fields read = lumaris::ovpn::splitFields(command.toUtf8());
    require(read.error.isEmpty() && read.fields == QList<QByteArray>{name, "Auth", expected.toUtf8()},
            "a credential command reads back as its value", command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = lumaris::fuzzing::bytesOf(data, size);
    QByteArrayView rest(bytes);
    while (!rest.isEmpty()) {
        const proto::SplitStep step = splitManagement(rest, true);
        require(step.line.has_value() && step.advance > 0 && step.advance <= rest.size(),
                "at the end of the stream every step gives a line and moves on");
        rest = rest.sliced(step.advance);
        const QString line = QString::fromUtf8(*step.line);
        parse(line);
        // openvpn ends a command at a NUL byte: values that hold one are not compared.
        if (!line.contains(QChar(0))) {
            const QStringList commands = authCommands(line, line);
            checkCommand(commands.value(0), "username", line);
            checkCommand(commands.value(1), "password", line);
        }
    }
    return 0;
}
