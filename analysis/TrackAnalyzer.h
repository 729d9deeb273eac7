#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/LoudnessAnalyzer.h"
#include "core/Mutex.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>

// The queue in front of the loudness analysis: one background thread
// ("tavrin-analyzer", utility priority) works through the submitted files in
// order, one at a time, and hands each valid result to the callback.
//
// Lock: m_mutex is a leaf, held only to edit the queue; the analysis and the
// callback run without it, so the callback may take its owner's locks (and
// may call submit or cancel).
class TrackAnalyzer {
public:
    struct Job {
        std::string uuid; // the item's uuid
        std::string path; // its fully cached file
    };

    // Runs on "tavrin-analyzer", with no analyzer lock held. Only valid
    // results of analyses that were not cancelled get here.
    using ResultCallback = std::function<void(const std::string& uuid, const AnalysisResult& result)>;

    // Stores the callback (may be empty) and starts the worker at once.
    explicit TrackAnalyzer(ResultCallback callback);
    // Stops a running analysis at its next read and joins the worker; queued
    // jobs are dropped without a callback. Must not run on the worker itself.
    ~TrackAnalyzer();

    TrackAnalyzer(const TrackAnalyzer&) = delete;
    TrackAnalyzer& operator=(const TrackAnalyzer&) = delete;

    // Queues an analysis unless one for this uuid is queued or running. Any thread.
    void submit(const std::string& uuid, const std::string& path);
    // Stops the running analysis of this uuid (no result is delivered) or
    // drops its queued job; an unknown uuid is ignored. Any thread.
    void cancel(const std::string& uuid);
    // Stops the running analysis and drops every queued job. Any thread.
    void cancelAll();

private:
    void run();
    // Waits for the next job; false once the analyzer stops.
    bool takeJob(Job& job) EXCLUDES(m_mutex);
    void finishJob(const std::string& uuid, bool& cancelled) EXCLUDES(m_mutex);

    ResultCallback m_callback;
    std::thread m_worker;
    Mutex m_mutex;
    ConditionVariable m_cv;
    std::deque<Job> m_jobs GUARDED_BY(m_mutex); // never two jobs of one uuid
    std::unordered_set<std::string> m_pending GUARDED_BY(m_mutex); // queued or running
    std::atomic<bool> m_stop GUARDED_BY(m_mutex) {false};
    // Written under m_mutex; polled without it by the running analysis.
    std::atomic<bool> m_cancelCurrent {false};
    std::string m_currentId GUARDED_BY(m_mutex); // empty while idle
    LoudnessAnalyzer m_analyzer;
};
