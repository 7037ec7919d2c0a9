// What a screen reader reads of a program, from outside it: the program's
// tree of accessible objects on the accessibility bus (AT-SPI), one object a
// line. Window tests run it as a separate process while their window runs.
//
//     atspi_reader enable        tells the desktop a screen reader runs
//     atspi_reader tree <name>   the tree of the application named <name>
//
// A line of the tree is "<depth>\t<role>\t<states>\t<name>\t<description>",
// the role as AT-SPI names it ("check box"), the states by their AT-SPI
// names joined by ",". Exit code 0 on success, 1 with a reason on stderr.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QSet>
#include <QTextStream>

#include <cstdio>
#include <functional>

namespace {

// The limit holds for each D-Bus call on its own, not for the whole walk. Each printed object
// costs five calls: role, states, name, description and children.
constexpr int kCallTimeoutMs = 5000;
// Deeper than any window's tree; a guard against a tree that loops.
constexpr int kMaxDepth = 200;
// A tree cut off by this cap still ends with exit code 0; nothing in the output marks the cut.
constexpr int kMaxObjects = 20000;

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// The AT-SPI state names, in the order of their bit numbers.
constexpr const char *kStateNames[] = {
    "invalid", "active", "armed", "busy", "checked", "collapsed", "defunct", "editable", "enabled", "expandable",
    "expanded", "focusable", "focused", "has-tooltip", "horizontal", "iconified", "modal", "multi-line",
    "multiselectable", "opaque", "pressed", "resizable", "selectable", "selected", "sensitive", "showing",
    "single-line", "stale", "transient", "vertical", "visible", "manages-descendants", "indeterminate", "required",
    "truncated", "animated", "invalid-entry", "supports-autocompletion", "selectable-text", "is-default", "visited",
    "checkable", "has-popup", "read-only"};

// An accessible object's address on the bus. A path names an object only within its service, so
// both fields are needed to tell two objects apart.
struct ObjectRef {
    QString service;
    QDBusObjectPath path;
};

// Reads the D-Bus structure "(so)". The fields must be taken in the order they are sent, service
// before path; reading a list of references calls this once per element.
const QDBusArgument &operator>>(const QDBusArgument &in, ObjectRef &ref)
{
    in.beginStructure();
    in >> ref.service >> ref.path;
    in.endStructure();
    return in;
}

// This tool sends no references, but qDBusRegisterMetaType in main needs the writing operator as
// well as the reading one.
QDBusArgument &operator<<(QDBusArgument &out, const ObjectRef &ref)
{
    out.beginStructure();
    out << ref.service << ref.path;
    out.endStructure();
    return out;
}

} // namespace

// The macro has to stand at global scope, so the unnamed namespace is closed before it and opened
// again after it.
Q_DECLARE_METATYPE(ObjectRef)

namespace {

// Answers 1, so that a caller can print the reason and set the exit code in one return statement.
int fail(const QString &why)
{
    std::fprintf(stderr, "atspi_reader: %s\n", qPrintable(why));
    return 1;
}

// Blocks until the reply or the timeout. A failure comes back as a message of another type than
// ReplyMessage, so callers check the type before they read the arguments.
QDBusMessage call(QDBusConnection &bus, const ObjectRef &o, const QString &interface, const QString &method,
                  const QVariantList &args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(o.service, o.path.path(), interface, method);
    m.setArguments(args);
    return bus.call(m, QDBus::Block, kCallTimeoutMs);
}

// GetChildren answers an array of "(so)" structures. A failed call gives an empty list, so an
// object that vanishes during the walk reads as a leaf and does not end the walk.
QList<ObjectRef> childrenOf(QDBusConnection &bus, const ObjectRef &o)
{
    const QDBusMessage reply = call(bus, o, kAccessible, QStringLiteral("GetChildren"));
    QList<ObjectRef> children;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        reply.arguments().constFirst().value<QDBusArgument>() >> children;
    return children;
}

QString textProperty(QDBusConnection &bus, const ObjectRef &o, const QString &name)
{
    const QDBusMessage reply = call(bus, o, kProperties, QStringLiteral("Get"), {kAccessible, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps its value in a D-Bus variant, which has to be opened before the text
    // can be read.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
}

QString roleOf(QDBusConnection &bus, const ObjectRef &o)
{
    // A failed call gives "?", so the role column is filled even when the object does not answer.
    const QDBusMessage reply = call(bus, o, kAccessible, QStringLiteral("GetRoleName"));
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().constFirst().toString()
               : QStringLiteral("?");
}

QStringList statesOf(QDBusConnection &bus, const ObjectRef &o)
{
    const QDBusMessage reply = call(bus, o, kAccessible, QStringLiteral("GetState"));
    QStringList states;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return states;
    // The state set arrives as 32-bit words, the lowest bits in the first word.
    QList<uint> words;
    reply.arguments().constFirst().value<QDBusArgument>() >> words;
    for (qsizetype w = 0; w < words.size(); ++w)
        for (int bit = 0; bit < 32; ++bit)
            if (words.at(w) & (1u << bit)) {
                // Bit 9 of word 1 is state 1 * 32 + 9 = 41, "checkable". The table ends at 43, so
                // bit 12 of word 1 prints as "state-44".
                const qsizetype n = w * 32 + bit;
                states << (n < qsizetype(std::size(kStateNames)) ? QString::fromLatin1(kStateNames[n])
                                                                 : QStringLiteral("state-%1").arg(n));
            }
    return states;
}

// Tabs and line ends would break the line format.
QString oneLine(QString text)
{
    return text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

int printTree(QDBusConnection &bus, const QString &application)
{
    // The desktop's children are the applications that registered.
    const ObjectRef desktop{kRegistry, QDBusObjectPath(kRootPath)};
    // `found` points into this list, so the list has to live until the walk is done.
    const QList<ObjectRef> apps = childrenOf(bus, desktop);
    const ObjectRef *found = nullptr;
    QStringList names;
    // The loop runs on after a match: when two applications share the name, the last one is taken.
    // The names gathered on the way go into the error message.
    for (const ObjectRef &a : apps) {
        const QString name = textProperty(bus, a, QStringLiteral("Name"));
        names << name;
        if (name == application)
            found = &a;
    }
    if (!found)
        return fail(QStringLiteral("no application \"%1\" on the accessibility bus (there: %2)")
                        .arg(application, names.join(QStringLiteral(", "))));

    QTextStream out(stdout);
    QSet<QString> seen;
    int count = 0;
    // A std::function, because the lambda has to call itself by name. It prints a parent before
    // its children, so the depth column is enough to rebuild the tree.
    const std::function<void(const ObjectRef &, int)> walk = [&](const ObjectRef &o, int depth) {
        const QString key = o.service + o.path.path();
        if (depth > kMaxDepth || count >= kMaxObjects || seen.contains(key))
            return;
        // Marked before the children are visited, so a child that leads back here is not walked
        // again. An object reachable by two ways is printed only where it is met first.
        seen.insert(key);
        ++count;
        out << depth << '\t' << roleOf(bus, o) << '\t' << statesOf(bus, o).join(QLatin1Char(',')) << '\t'
            << oneLine(textProperty(bus, o, QStringLiteral("Name"))) << '\t'
            << oneLine(textProperty(bus, o, QStringLiteral("Description"))) << '\n';
        for (const ObjectRef &child : childrenOf(bus, o))
            walk(child, depth + 1);
    };
    walk(*found, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<ObjectRef>();
    qDBusRegisterMetaType<QList<ObjectRef>>();
    // Without arguments, value(0) below is an empty string, which matches neither command and ends
    // at the usage message.
    const QStringList args = app.arguments().mid(1);
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return fail(QStringLiteral("no session bus: ") + session.lastError().message());
    const QString busService = QStringLiteral("org.a11y.Bus");
    const QString busPath = QStringLiteral("/org/a11y/bus");

    if (args.value(0) == QLatin1String("enable")) {
        // What a screen reader says when it starts.
        for (const char *property : {"IsEnabled", "ScreenReaderEnabled"}) {
            QDBusMessage m = QDBusMessage::createMethodCall(busService, busPath, kProperties, QStringLiteral("Set"));
            // Properties.Set expects a variant as its third argument; a plain bool would be sent
            // with another signature.
            m.setArguments({QStringLiteral("org.a11y.Status"), QString::fromLatin1(property),
                            QVariant::fromValue(QDBusVariant(true))});
            const QDBusMessage reply = session.call(m, QDBus::Block, kCallTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage)
                return fail(QStringLiteral("setting %1: %2").arg(QLatin1String(property), reply.errorMessage()));
        }
        return 0;
    }
    if (args.value(0) == QLatin1String("tree") && args.size() == 2) {
        // The accessibility bus is a bus of its own, whose address has to be asked for on the
        // session bus. Service and interface share one name here, hence busService twice.
        QDBusMessage m = QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("GetAddress"));
        const QDBusReply<QString> address = session.call(m, QDBus::Block, kCallTimeoutMs);
        if (!address.isValid())
            return fail(QStringLiteral("no accessibility bus: ") + address.error().message());
        QDBusConnection bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("a11y"));
        if (!bus.isConnected())
            return fail(QStringLiteral("cannot reach the accessibility bus: ") + bus.lastError().message());
        return printTree(bus, args.at(1));
    }
    return fail(QStringLiteral("usage: atspi_reader enable | tree <application name>"));
}
