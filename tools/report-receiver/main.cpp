// report-receiver: a local receiver of the app's error reports. Prints each
// report it takes as one JSON line. See tools/report-receiver/README.md.

#include "report_receiver.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using namespace lumaris;
using namespace lumaris::reports;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("report-receiver"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local receiver of Lumaris error reports (127.0.0.1)."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default 18090)."),
                                  QStringLiteral("port"), QStringLiteral("18090"));
    const QCommandLineOption project(QStringLiteral("project"), QStringLiteral("Project name (default 1)."),
                                     QStringLiteral("name"), QStringLiteral("1"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Key the reports must carry (default devkey)."),
                                 QStringLiteral("key"), QStringLiteral("devkey"));
    parser.addOptions({port, project, key});
    // process() prints and exits by itself on --help or an unknown option, so the code below runs
    // with parsed options.
    parser.process(app);

    bool ok = false;
    // toInt() gives 0 for text it cannot read, and 0 is a legal port here (pick a free one), so ok
    // has to be checked too. The range is checked before the cast below: 70000 would wrap to 4464
    // as a quint16.
    const int portNumber = parser.value(port).toInt(&ok);
    if (!ok || portNumber < 0 || portNumber > 65535) {
        std::fprintf(stderr, "report-receiver: --port must be 0..65535\n");
        return 2;
    }
    ReportReceiver receiver(parser.value(project), parser.value(key));
    if (receiver.listenLoopback(quint16(portNumber)) == 0) {
        std::fprintf(stderr, "report-receiver: cannot listen on 127.0.0.1:%d\n", portNumber);
        return 1;
    }
    // The address is read after listening, because dsn() holds the port really bound: with --port
    // 0 it shows the picked one.
    std::printf("report-receiver listening; build the app with -DLUMARIS_REPORT_DSN=%s\n", qPrintable(receiver.dsn()));
    std::fflush(stdout);
    // Connecting after listening loses no report, since requests are handled once exec() runs the
    // event loop.
    QObject::connect(&receiver, &ReportReceiver::received, [](const Json &report) {
        std::printf("%s\n", toJsonBytes(report).constData());
        std::fflush(stdout);
    });
    return app.exec();
}
