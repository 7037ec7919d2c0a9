/*
 * Feeds a connect run with servers from a source that may be slow. A request takes the front of
 * the ready list; when the list is empty it first pulls a new batch from the source and starts a
 * probe for each new candidate as it arrives. Probes append to the list as they end, so its order
 * is the order of completion. They hold the list only weakly, so a late one finds nothing to write
 * to.
 */
#include "candidate_queue.h"

#include "ovpn_profile.h"

#include <lumaris_base/log.h>

namespace lumaris::vpn {

namespace {
const Logger kCandidateQueueLog(QStringLiteral("lumaris_vpn.queue"));
}

// A batch size below 1 is raised to 1: with 0 the fill loop would not run, the source would never
// be marked exhausted, and next() would report the end of the supply at once.
CandidateQueue::CandidateQueue(CandidateSource source, CandidateGroupOf groupOf, int batchSize, bool probe,
                               ServerProbe prober)
    : m_source(std::move(source)), m_groupOf(std::move(groupOf)), m_batchSize(std::max(1, batchSize)),
      m_probe(probe), m_prober(prober)
{
}

CandidateQueue::~CandidateQueue() { m_stop.cancel(QStringLiteral("queue dropped")); }

QCoro::Task<std::optional<QueuedCandidate>> CandidateQueue::next(CancelToken token)
{
    if (m_shared->ready.empty() && !m_exhausted)
        co_await fillBatch(token);
    if (m_shared->ready.empty())
        co_return std::nullopt;
    QueuedCandidate first = std::move(m_shared->ready.front());
    m_shared->ready.pop_front();
    co_return first;
}

// Static and by value, so a probe under way touches no member of the queue. It listens to the
// queue's stop token, not to the waiting caller's: cancelling a wait leaves started probes
// running.
QCoro::Task<QueuedCandidate> CandidateQueue::probeOne(ServerCandidate candidate, bool probe, ServerProbe prober,
                                                      CancelToken stop)
{
    if (!probe || candidate.usesTlsAuth())
        co_return QueuedCandidate{std::move(candidate), std::nullopt};
    auto result = co_await prober.probeServer(candidate.proto, candidate.host(), candidate.port(),
                                              ServerProbe::kTimeLimit, stop);
    co_return QueuedCandidate{std::move(candidate), std::move(result)};
}

QCoro::Task<> CandidateQueue::fillBatch(const CancelToken &token)
{
    Clock &clock = m_prober.clock();
    const MonotonicTime started = clock.monotonicNow();
    int taken = 0;
    std::optional<QString> previousGroup;

    // Completes when every probe of this batch has ended.
    auto pending = std::make_shared<int>(0);
    Promise<void> allProbed;

    while (taken < m_batchSize) {
        std::optional<ServerCandidate> candidate;
        if (m_heldOver)
            candidate = std::exchange(m_heldOver, std::nullopt);
        else
            candidate = co_await raceWithCancel(m_source(), token);
        if (!candidate) {
            m_exhausted = true;
            break;
        }
        const std::optional<QString> group = m_groupOf ? m_groupOf(*candidate) : std::nullopt;
        // Two candidates of group A followed by one of B make a batch of two; B is held over and
        // opens the next batch. Without a group function all keys are none and nothing is held
        // over.
        if (taken > 0 && group != previousGroup) {
            m_heldOver = std::move(candidate);
            break;
        }
        // The hash is marked before the probe, whatever its result. Skipped duplicates do not
        // count towards the batch size.
        if (!m_handedOut.contains(candidate->hash)) {
            m_handedOut.insert(candidate->hash);
            ++*pending;
            ++taken;
            auto f = SharedFuture<QueuedCandidate>::fromTask(probeOne(*candidate, m_probe, m_prober, m_stop));
            f.onReady([f, weakShared = std::weak_ptr<Shared>(m_shared), pending, allProbed]() mutable {
                // A probe that ends after the queue was dropped appends to nothing.
                if (auto shared = weakShared.lock(); shared && !f.hasError())
                    shared->ready.push_back(f.value());
                if (--*pending == 0)
                    allProbed.trySetValue();
            });
        } else {
            kCandidateQueueLog.fine(QStringLiteral("skip %1: already handed out in this run").arg(candidate->toString()));
        }
        previousGroup = group;
    }

    // When the batch found no new candidate, no callback exists that could complete allProbed, and
    // waiting on it would last until the token fires.
    if (*pending > 0)
        co_await raceWithCancel(allProbed.future(), token);

    if (taken > 0 && LogRoot::isLoggable(LogLevel::fine)) {
        QStringList entries;
        for (const auto &q : m_shared->ready)
            entries << q.candidate.toString() + QLatin1Char('=')
                           + (q.probe ? (q.probe->ok ? QStringLiteral("true") : QStringLiteral("false"))
                                      : QStringLiteral("unprobed"));
        kCandidateQueueLog.fine(QStringLiteral("batch of %1 ready in %2ms: %3")
                      .arg(taken)
                      .arg(wholeMillis(clock.monotonicNow() - started))
                      .arg(entries.join(QStringLiteral(", "))));
    }
}

} // namespace lumaris::vpn
