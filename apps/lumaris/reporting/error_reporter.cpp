/*
 * Turns errors and crashes into reports and posts them as JSON. Errors caught while running pass
 * through captureException and keep into a bounded queue, which a single drain coroutine empties.
 * Crashes take a longer path: the signal and terminate handlers write a file to the pending
 * folder, and queuePendingCrashes reads, deletes and queues it at the next start. The handlers
 * reach their data through process-wide globals, which installCrashHandlers must fill before it
 * registers them. start sets the address and the HTTP client first, because keep and sendOnce
 * depend on both.
 */
#include "error_reporter.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/log.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kErrorReporterLog(QStringLiteral("app.reporting"));

// The limit counts the capturing functions' own frames too, so a report can hold fewer than 64
// frames of the failing code.
constexpr int kMaxFrames = 64;
// The prefix also tells the reader the format: "crash-" files are the signal handler's plain text,
// "pending-" files are the terminate handler's JSON. queuePendingCrashes chooses the parser by it.
const QString kCrashPrefix = QStringLiteral("crash-");
const QString kPendingPrefix = QStringLiteral("pending-");

// Falls back to the raw symbol when it is not a mangled C++ name, as with a plain C function.
QString demangled(const char *symbol)
{
    if (!symbol)
        return {};
    int status = 0;
    char *name = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    const QString out = QString::fromLocal8Bit(status == 0 && name ? name : symbol);
    // __cxa_demangle allocates its result with malloc and leaves it to the caller; freeing null
    // after a failure does nothing.
    std::free(name);
    return out;
}

// The frame of an address in this process: its module's file name (never
// the folder, which may carry the user's name) and the offset into it.
std::optional<ReportFrame> frameOf(void *address)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname)
        return std::nullopt;
    ReportFrame frame;
    frame.module = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName();
    // Relative to the module's load base, so it does not change with where the module was loaded:
    // address 0x7f0000001234 in a module based at 0x7f0000000000 gives 0x1234.
    frame.offset = quint64(reinterpret_cast<quintptr>(address) - reinterpret_cast<quintptr>(info.dli_fbase));
    if (info.dli_sname)
        frame.function = demangled(info.dli_sname);
    return frame;
}

// --- crash capture: process-wide, set once by installCrashHandlers ----------

ErrorReporter *g_reporter = nullptr;
// A heap copy that does not belong to the reporter, so the handlers never reach into an object
// that may already be destroyed.
QString *g_pendingFolder = nullptr;
// Built at installation, because joining strings allocates memory, which a signal handler must not
// do. While it is empty, the open in onFatalSignal fails and no file is written.
char g_crashPath[4096];
// Set by the first fatal signal and never cleared. If writing the crash file itself raises another
// of the signals, the handler skips straight to raise instead of starting over.
std::atomic<bool> g_crashing{false};
void *g_crashFrames[kMaxFrames];
// A stack of its own for the signal handler: after a stack overflow the normal one has no room
// left to run it.
alignas(16) char g_signalStack[64 * 1024];

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Used when a crash file is read, not in the handler, which writes just the number. A signal added
// to kFatalSignals needs a case here, or its report says "signal".
const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    }
    return "signal";
}

// Async-signal-safe writers.
void writeText(int fd, const char *text)
{
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // or zero ends it without a retry.
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Fills the buffer from its end, since the lowest digit comes first: 255 in base 16 stores 'f',
// then 'f', and writes "ff". The do loop makes zero come out as "0". The largest 64-bit value has
// 20 decimal digits and fits.
void writeNumber(int fd, unsigned long long value, unsigned base)
{
    char buffer[32];
    int i = sizeof buffer - 1;
    buffer[i] = '\0';
    do {
        const unsigned digit = unsigned(value % base);
        buffer[--i] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0 && i > 0);
    writeText(fd, buffer + i);
}

// Writes lines of plain text that reportFromCrashFile parses: "signal <n>", "time <ms>", "frames"
// with one address per line, then "maps" with the memory map. A change to the words or their order
// must be made in both places. Names are not resolved here, because that work is not
// async-signal-safe.
void onFatalSignal(int sig, siginfo_t *, void *)
{
    if (!g_crashing.exchange(true)) {
        const int fd = ::open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeText(fd, "signal ");
            writeNumber(fd, unsigned(sig), 10);
            writeText(fd, "\ntime ");
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // Milliseconds since the epoch: 1700000000 s and 250000000 ns become 1700000000250.
            writeNumber(fd, (unsigned long long)(now.tv_sec) * 1000ULL + (unsigned long long)(now.tv_nsec / 1000000), 10);
            writeText(fd, "\nframes\n");
            // backtrace was called once at installation, so it does not load
            // anything now.
            const int n = ::backtrace(g_crashFrames, kMaxFrames);
            for (int i = 0; i < n; ++i) {
                // Hex without a "0x" prefix; the reader parses these lines in base 16.
                writeNumber(fd, reinterpret_cast<quintptr>(g_crashFrames[i]), 16);
                writeText(fd, "\n");
            }
            writeText(fd, "maps\n");
            // The memory map resolves the addresses to modules at the next
            // start; its folders are dropped there.
            const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
            if (maps >= 0) {
                char buffer[4096];
                ssize_t got;
                // The map is copied in pieces through a small stack buffer, as its length is not
                // known and nothing may be allocated. A short write ends the copy; the signal,
                // time and frames are in the file by then.
                while ((got = ::read(maps, buffer, sizeof buffer)) > 0)
                    if (::write(fd, buffer, size_t(got)) != got)
                        break;
                ::close(maps);
            }
            ::close(fd);
        }
    }
    // The handler was reset on entry: the signal now ends the process as it
    // would have without us.
    ::raise(sig);
}

// Runs in the terminate handler, not in a signal handler, so Qt and memory allocation may be used.
// Failing to open the file simply loses the report.
void writePendingReport(const ReportEvent &event)
{
    if (!g_pendingFolder)
        return;
    const QString path = *g_pendingFolder + QLatin1Char('/') + kPendingPrefix + event.eventId + QStringLiteral(".json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    // The rights are narrowed to the owner before the error text goes in.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(toJsonBytes(event.toJson()));
    file.close();
}

// Reports an exception nobody caught, or a direct call of std::terminate. Release, environment and
// scope tags are not set here; queuePendingCrashes adds them at the next start.
[[noreturn]] void onTerminate()
{
    // A second entry, from another thread or from a failure while reporting, goes directly to the
    // abort. So does a run whose reporter is already destroyed.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true) && g_reporter) {
        try {
            ReportEvent event;
            event.eventId = newReportEventId();
            event.timestamp = Instant::systemNow();
            event.level = QStringLiteral("fatal");
            ReportException e;
            const std::exception_ptr error = std::current_exception();
            // Without a current exception, std::terminate was called for another reason, and the
            // type is then "terminate", as it is for an exception whose type has no usable name.
            e.type = error ? errorTypeName(error) : QStringLiteral("terminate");
            if (e.type.isEmpty() || e.type == QStringLiteral("unknown"))
                e.type = QStringLiteral("terminate");
            if (error)
                e.value = describeError(error);
            e.mechanism = QStringLiteral("terminate");
            e.handled = false;
            // Skips this handler's own frame.
            e.frames = currentReportFrames(1);
            event.exceptions.push_back(std::move(e));
            writePendingReport(event);
        } catch (...) {
        }
    }
    // The report is written: abort must not write a second one.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// "<start>-<end> <perms> <offset> <dev> <inode> <path>" lines of a memory map.
struct Mapping {
    // The range is half open: `end` is the first address after the mapping.
    quint64 start = 0;
    quint64 end = 0;
    // Where in the module's file the mapping begins; a module usually has several mappings with
    // different offsets.
    quint64 offset = 0;
    QString module;
};

std::vector<Mapping> readMaps(const QList<QByteArray> &lines)
{
    std::vector<Mapping> maps;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Anonymous memory has no sixth field, and entries such as "[stack]" do not start with a
        // slash; neither names a module.
        if (fields.size() < 6 || !fields[5].startsWith('/'))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        if (range.size() != 2)
            continue;
        bool ok1 = false, ok2 = false, ok3 = false;
        Mapping m;
        m.start = range[0].toULongLong(&ok1, 16);
        m.end = range[1].toULongLong(&ok2, 16);
        m.offset = fields[2].toULongLong(&ok3, 16);
        if (!ok1 || !ok2 || !ok3)
            continue;
        // A path with spaces was split into several fields, so everything from the sixth on is
        // joined again before the folder is cut off.
        m.module = QFileInfo(QString::fromLocal8Bit(fields.mid(5).join(' '))).fileName();
        maps.push_back(m);
    }
    return maps;
}

} // namespace

std::vector<ReportFrame> currentReportFrames(int skip)
{
    void *addresses[kMaxFrames];
    const int n = ::backtrace(addresses, kMaxFrames);
    std::vector<ReportFrame> frames;
    // Entry 0 is this function itself, and `skip` leaves out that many callers more: with 1, the
    // list starts at the caller's caller. Addresses without a known module are left out.
    for (int i = 1 + skip; i < n; ++i)
        if (const std::optional<ReportFrame> frame = frameOf(addresses[i]))
            frames.push_back(*frame);
    return frames;
}

std::vector<ReportFrame> reportFramesFromTrace(const QString &trace)
{
    // Matches a bracketed hex address at the end of the line, such as "[0x7f12]".
    static const QRegularExpression address(QStringLiteral("\\[(0x[0-9a-fA-F]+)\\]\\s*$"));
    std::vector<ReportFrame> frames;
    for (const QString &line : trace.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = address.match(line);
        if (!m.hasMatch())
            continue;
        bool ok = false;
        const quintptr value = quintptr(m.captured(1).toULongLong(&ok, 16));
        if (!ok)
            continue;
        // dladdr looks the address up in the modules loaded now, so a trace from another process
        // or an earlier run would not resolve properly.
        if (const std::optional<ReportFrame> frame = frameOf(reinterpret_cast<void *>(value)))
            frames.push_back(*frame);
    }
    return frames;
}

std::optional<ReportAddress> ReportAddress::parse(const QString &dsn)
{
    // One path segment, with or without a closing slash: "/42" and "/42/" give project "42", while
    // "/a/42" is refused.
    static const QRegularExpression project(QStringLiteral("^/([A-Za-z0-9_-]+)/?$"));
    const QUrl url(dsn.trimmed(), QUrl::StrictMode);
    // The key stands in the user name. A password, query or fragment makes the address invalid
    // instead of being ignored.
    if (!url.isValid() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))
        || url.host().isEmpty() || url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return std::nullopt;
    const QRegularExpressionMatch m = project.match(url.path());
    if (!m.hasMatch())
        return std::nullopt;
    ReportAddress address;
    address.key = url.userName();
    address.project = m.captured(1);
    address.endpoint.setScheme(url.scheme());
    address.endpoint.setHost(url.host());
    // QUrl gives -1 when no port was written, and setting -1 keeps it unset.
    address.endpoint.setPort(url.port());
    address.endpoint.setPath(QStringLiteral("/api/%1/store/").arg(address.project));
    return address;
}

// Reads the lines up to "maps" with a small state machine, then resolves each address against the
// map. A file cut short still makes a report as long as signal and time are there; without a map
// it just has no frames.
std::optional<ReportEvent> reportFromCrashFile(const QByteArray &content)
{
    const QList<QByteArray> lines = content.split('\n');
    int sig = 0;
    qint64 timeMs = 0;
    std::vector<quint64> addresses;
    qsizetype mapsAt = -1;
    enum { head, frames } part = head;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line == "maps") {
            mapsAt = i + 1;
            break;
        }
        if (line == "frames") {
            part = frames;
        } else if (part == frames) {
            // Lines that are not hex numbers, including empty ones, are passed over.
            bool ok = false;
            const quint64 a = line.toULongLong(&ok, 16);
            if (ok)
                addresses.push_back(a);
        } else if (line.startsWith("signal ")) {
            sig = line.mid(7).toInt();
        } else if (line.startsWith("time ")) {
            timeMs = line.mid(5).toLongLong();
        }
    }
    if (sig <= 0 || timeMs <= 0)
        return std::nullopt;
    const std::vector<Mapping> maps = mapsAt >= 0 ? readMaps(lines.mid(mapsAt)) : std::vector<Mapping>{};

    ReportEvent event;
    event.eventId = newReportEventId();
    event.timestamp = Instant::fromMillis(timeMs);
    event.level = QStringLiteral("fatal");
    ReportException e;
    e.type = QStringLiteral("Signal");
    e.value = QStringLiteral("%1 (signal %2)").arg(QString::fromLatin1(signalName(sig))).arg(sig);
    e.mechanism = QStringLiteral("signal");
    e.handled = false;
    e.mechanismData = Json{{"signal", sig}, {"name", signalName(sig)}};
    for (quint64 a : addresses) {
        for (const Mapping &m : maps) {
            // The result is an offset into the module's file: address 0x7f0000001234 in a mapping
            // that starts at 0x7f0000001000 with offset 0x2000 gives 0x2234. An address outside
            // the listed mappings gets no frame.
            if (a >= m.start && a < m.end) {
                e.frames.push_back(ReportFrame{m.module, a - m.start + m.offset, std::nullopt});
                break;
            }
        }
    }
    event.exceptions.push_back(std::move(e));
    return event;
}

ErrorReporter::ErrorReporter(bool reportingEnabled, std::optional<QString> pendingFolder, Clock &clock)
    : m_reportingEnabled(reportingEnabled), m_pendingFolder(std::move(pendingFolder)), m_clock(&clock)
{
}

// The handlers stay registered; with g_reporter cleared, onTerminate makes no report and goes on
// to abort.
ErrorReporter::~ErrorReporter()
{
    if (g_reporter == this)
        g_reporter = nullptr;
}

QCoro::Task<> ErrorReporter::start(ReportOptions options, std::function<QCoro::Task<>()> appRunner)
{
    m_options = std::move(options);
    if (m_reportingEnabled) {
        m_address = ReportAddress::parse(m_options.dsn);
        m_enabled = m_address.has_value();
        if (!m_enabled)
            kErrorReporterLog.warning(QStringLiteral("error reports are not sent: this build has no valid report address"));
    }
    if (m_enabled) {
        // Must exist before the first report is kept, because keeping one starts drain, which
        // sends through it.
        m_http = std::make_unique<HttpClient>();
        installCrashHandlers();
    }
    // If the runner throws, start ends here and the files of the earlier run stay in the folder
    // for the next start.
    co_await appRunner();
    // After the runner has set the scope: the crashes carry its tags.
    queuePendingCrashes();
}

void ErrorReporter::configureScope(const std::function<void(ReportScope &)> &configure)
{
    configure(m_scope);
}

void ErrorReporter::addBreadcrumb(ReportBreadcrumb breadcrumb)
{
    if (!m_enabled)
        return;
    if (m_options.beforeBreadcrumb) {
        // The hook may change the breadcrumb or return none to drop it.
        std::optional<ReportBreadcrumb> kept = m_options.beforeBreadcrumb(std::move(breadcrumb), ReportHint{});
        if (!kept)
            return;
        breadcrumb = std::move(*kept);
    }
    m_breadcrumbs.push_back(std::move(breadcrumb));
    // The oldest go first: the 51st breadcrumb pushes out the first.
    while (m_breadcrumbs.size() > size_t(kMaxBreadcrumbs))
        m_breadcrumbs.pop_front();
}

ReportEvent ErrorReporter::newEvent() const
{
    ReportEvent event;
    event.eventId = newReportEventId();
    event.timestamp = m_clock->now();
    event.release = m_options.release;
    event.environment = m_options.environment;
    event.tags = m_scope.tags;
    event.contexts = m_scope.contexts;
    event.breadcrumbs.assign(m_breadcrumbs.begin(), m_breadcrumbs.end());
    return event;
}

void ErrorReporter::captureException(std::exception_ptr error, std::optional<std::vector<ReportFrame>> frames,
                                     const std::function<void(ReportScope &)> &withScope)
{
    if (!m_enabled || !error)
        return;
    ReportEvent event = newEvent();
    // A copy, so what `withScope` sets goes into this report and not into later ones.
    ReportScope scope = m_scope;
    if (withScope)
        withScope(scope);
    event.tags = scope.tags;
    event.contexts = scope.contexts;
    ReportException e;
    e.type = errorTypeName(error);
    e.value = describeError(error);
    e.mechanism = QStringLiteral("generic");
    // The 1 skips captureException itself, so the stack begins at its caller.
    e.frames = frames ? std::move(*frames) : currentReportFrames(1);
    event.exceptions.push_back(std::move(e));
    // Kept for the beforeSend hook, which gets it in its hint.
    event.throwable = error;
    keep(std::move(event));
}

void ErrorReporter::keep(ReportEvent event)
{
    if (!m_enabled)
        return;
    if (m_options.beforeSend) {
        // Taken before the event is moved into the hook.
        const ReportHint hint{event.throwable};
        std::optional<ReportEvent> kept = m_options.beforeSend(std::move(event), hint);
        if (!kept)
            return;
        event = std::move(*kept);
    }
    // The report being sent has already left the queue, so up to 30 can wait beside it.
    if (m_queue.size() >= size_t(kMaxQueued)) {
        // The first reports of a burst say the most; later ones wait for
        // room no longer.
        ++m_dropped;
        return;
    }
    m_queue.push_back(toJsonBytes(event.toJson()));
    // A running drain finds the new entry in its own loop; a second one would send side by side
    // and mix up the in-flight state.
    if (!m_draining)
        spawn(drain(), kErrorReporterLog, QStringLiteral("sending error reports"));
}

// Sends one report at a time, oldest first. A report gets up to three tries, with 2 s before the
// second and 10 s before the third, so one that keeps running into the 15 s timeout holds up the
// queue for about 57 s.
QCoro::Task<> ErrorReporter::drain()
{
    m_draining = true;
    while (!m_queue.empty()) {
        const QByteArray body = m_queue.front();
        m_queue.pop_front();
        // Set right after the pop, without a suspension between them, so pending() does not miss
        // the report while it changes place.
        m_inFlight = true;
        bool sent = false;
        for (int attempt = 0; attempt < kTries && !sent; ++attempt) {
            // kRetryDelays needs one entry fewer than kTries; raising kTries alone would read past
            // its end.
            if (attempt > 0)
                co_await m_clock->sleep(kRetryDelays[attempt - 1]);
            sent = co_await sendOnce(body);
        }
        m_inFlight = false;
        if (!sent) {
            ++m_dropped;
            kErrorReporterLog.info(QStringLiteral("an error report was dropped after %1 tries").arg(kTries));
        }
    }
    m_draining = false;
    // The list is emptied before anyone is woken, so a flush called by a woken waiter joins a new
    // list and not the one being walked.
    const auto waiters = std::exchange(m_idleWaiters, {});
    for (Promise<void> p : waiters)
        p.trySetValue();
}

// True means the report is finished with, false that another try may help. m_address must be set,
// which holds whenever m_enabled is true.
QCoro::Task<bool> ErrorReporter::sendOnce(const QByteArray &body)
{
    HttpRequest request;
    request.method = "POST";
    request.url = m_address->endpoint;
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Report-Auth", QStringLiteral("key=%1, client=lumaris-reporter/1").arg(m_address->key).toUtf8()}};
    request.body = body;
    request.timeout = kRequestTimeout;
    request.maxResponseBytes = 64 * 1024;
    try {
        const HttpResponse response = co_await m_http->send(std::move(request));
        if (response.status >= 200 && response.status < 300)
            co_return true;
        // A refusal other than "too many" will not change by trying again.
        if (response.status >= 400 && response.status < 500 && response.status != 429) {
            kErrorReporterLog.info(QStringLiteral("an error report was refused (HTTP %1)").arg(response.status));
            // Refused for good, yet answered as done: drain neither tries again nor counts it in
            // m_dropped. Status 429, server errors and failed connections fall through to false.
            co_return true;
        }
    } catch (const std::exception &e) {
        kErrorReporterLog.fine(QStringLiteral("sending an error report failed: ") + describeError(e));
    }
    co_return false;
}

// Waits for the whole queue, so reports kept in the meantime lengthen the wait. It also completes
// when reports were given up, not just when they were sent.
QCoro::Task<> ErrorReporter::flush()
{
    if (pending() == 0 && !m_draining)
        co_return;
    Promise<void> idle;
    m_idleWaiters.push_back(idle);
    co_await idle.future();
}

void ErrorReporter::queuePendingCrashes()
{
    if (!m_enabled || !m_pendingFolder)
        return;
    const QDir folder(*m_pendingFolder);
    const QStringList names = folder.entryList({kCrashPrefix + QLatin1Char('*'), kPendingPrefix + QLatin1Char('*')},
                                               QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString path = folder.filePath(name);
        QFile file(path);
        std::optional<ReportEvent> event;
        // A file over 1 MiB is not read, but it is still deleted below.
        if (file.size() <= kMaxPendingFileBytes && file.open(QIODevice::ReadOnly)) {
            const QByteArray content = file.readAll();
            try {
                event = name.startsWith(kCrashPrefix) ? reportFromCrashFile(content)
                                                      : std::optional(ReportEvent::fromJson(parseJson(content)));
            } catch (const std::exception &) {
            }
            file.close();
        }
        // Deleted whether or not it could be read; a broken file would otherwise return at each
        // start.
        QFile::remove(path);
        if (!event) {
            kErrorReporterLog.warning(QStringLiteral("a crash report of an earlier run could not be read; dropped"));
            continue;
        }
        // Neither crash writer records these, so they take the values of the present run.
        event->release = m_options.release;
        event->environment = m_options.environment;
        for (auto it = m_scope.tags.cbegin(); it != m_scope.tags.cend(); ++it)
            if (!event->tags.contains(it.key()))
                event->tags.insert(it.key(), it.value());
        kErrorReporterLog.info(QStringLiteral("sending the crash report of an earlier run"));
        keep(std::move(*event));
    }
}

void ErrorReporter::installCrashHandlers()
{
    // g_reporter doubles as the "already installed" mark: while one reporter holds the handlers,
    // another changes nothing.
    if (!m_enabled || !m_pendingFolder || g_reporter)
        return;
    if (!QDir().mkpath(*m_pendingFolder))
        return;
    ::chmod(QFile::encodeName(*m_pendingFolder).constData(), 0700);
    g_reporter = this;
    g_pendingFolder = new QString(*m_pendingFolder);
    const QByteArray crashPath =
        QFile::encodeName(*m_pendingFolder + QLatin1Char('/') + kCrashPrefix + QString::number(::getpid()) + QStringLiteral(".txt"));
    // Strictly less, to leave room for the closing zero that the + 1 copies.
    if (size_t(crashPath.size()) < sizeof g_crashPath)
        std::memcpy(g_crashPath, crashPath.constData(), size_t(crashPath.size()) + 1);
    // backtrace loads its unwinder on first use: not inside a signal handler.
    void *warm[2];
    ::backtrace(warm, 2);

    std::set_terminate(onTerminate);

    // Must be in place for SA_ONSTACK to have a stack to switch to. sigaltstack applies to the
    // calling thread.
    stack_t stack{};
    stack.ss_sp = g_signalStack;
    stack.ss_size = sizeof g_signalStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_RESETHAND restores the default action on entry, which lets the raise at the end of
    // onFatalSignal end the process instead of calling the handler again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // Registered last, once the path, the stack and the unwinder are ready for the handler.
    for (int sig : kFatalSignals)
        ::sigaction(sig, &action, nullptr);
}

} // namespace lumaris::app
