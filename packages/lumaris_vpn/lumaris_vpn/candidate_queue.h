#pragma once
// Between a connect run and the supply of servers: takes candidates in
// batches, drops servers already handed out in the run, probes a batch in
// parallel and hands it out fastest answer first (failed probes last).

#include "cancel.h"
#include "server_candidate.h"
#include "server_probe.h"

#include <lumaris_base/async.h>
#include <lumaris_base/clock.h>

#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace lumaris::vpn {

// A candidate as the queue hands it out; `probe` is none when it was not probed.
struct QueuedCandidate {
    ServerCandidate candidate;
    std::optional<ServerProbeResult> probe;
};

// Yields the next candidate, or none when there is none left; may wait.
using CandidateSource = std::function<QCoro::Task<std::optional<ServerCandidate>>()>;
// A candidate's group key; a batch never mixes groups.
using CandidateGroupOf = std::function<std::optional<QString>(const ServerCandidate &)>;

// One queue per run, dropped with it; dropping it stops its probes in flight.
class CandidateQueue {
public:
    CandidateQueue(CandidateSource source, CandidateGroupOf groupOf, int batchSize, bool probe,
                   ServerProbe prober = ServerProbe());
    ~CandidateQueue();
    CandidateQueue(const CandidateQueue &) = delete;
    CandidateQueue &operator=(const CandidateQueue &) = delete;

    // The next queued candidate, or none once the source is exhausted and
    // everything was handed out. A fired token ends the wait with
    // CancelledException.
    QCoro::Task<std::optional<QueuedCandidate>> next(CancelToken token);

    bool exhausted() const { return m_exhausted; }
    // Candidates waiting to be handed out (probed, in completion order).
    size_t readyCount() const { return m_shared->ready.size(); }

private:
    struct Shared {
        std::deque<QueuedCandidate> ready;
    };
    QCoro::Task<> fillBatch(const CancelToken &token);
    static QCoro::Task<QueuedCandidate> probeOne(ServerCandidate candidate, bool probe, ServerProbe prober,
                                                 CancelToken stop);

    CandidateSource m_source;
    CandidateGroupOf m_groupOf;
    int m_batchSize;
    bool m_probe;
    ServerProbe m_prober;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    // Only the hashes are kept of what was handed out, never the candidates.
    QSet<QString> m_handedOut;
    std::optional<ServerCandidate> m_heldOver;
    bool m_exhausted = false;
    CancelToken m_stop;
};

} // namespace lumaris::vpn
