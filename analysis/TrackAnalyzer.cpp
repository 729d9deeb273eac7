#include "analysis/TrackAnalyzer.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"

#include <algorithm>
#include <exception>
#include <utility>

TrackAnalyzer::TrackAnalyzer(ResultCallback callback)
    : m_callback(std::move(callback))
{
    // Started last, once every member the worker touches exists.
    m_worker = std::thread(&TrackAnalyzer::run, this);
}

TrackAnalyzer::~TrackAnalyzer()
{
    {
        LockGuard<Mutex> lock(m_mutex);
        m_stop = true;
        m_cancelCurrent = true;
        m_jobs.clear();
    }
    m_cv.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void TrackAnalyzer::submit(const std::string& uuid, const std::string& path)
{
    {
        LockGuard<Mutex> lock(m_mutex);
        if (m_pending.count(uuid) != 0) {
            // A running analysis that was cancelled gives no result: asked for
            // again, the uuid is queued once more instead of being lost.
            const bool cancelledRunning = m_currentId == uuid && m_cancelCurrent.load()
                && std::none_of(
                    m_jobs.begin(), m_jobs.end(), [&uuid](const Job& queued) { return queued.uuid == uuid; });
            if (!cancelledRunning) {
                return;
            }
        }
        m_pending.insert(uuid);
        m_jobs.push_back(Job {uuid, path});
    }
    m_cv.notify_one();
}

void TrackAnalyzer::cancel(const std::string& uuid)
{
    LockGuard<Mutex> lock(m_mutex);
    const bool running = m_currentId == uuid;
    if (running) {
        // Stays pending until the worker has finished with it.
        m_cancelCurrent = true;
    }
    // A queued job of the running uuid exists only when it was submitted
    // again after cancelAll; it goes too.
    const auto job = std::find_if(
        m_jobs.begin(), m_jobs.end(), [&uuid](const Job& queued) { return queued.uuid == uuid; });
    if (job != m_jobs.end()) {
        m_jobs.erase(job);
        if (!running) {
            m_pending.erase(uuid);
        }
    }
}

void TrackAnalyzer::cancelAll()
{
    LockGuard<Mutex> lock(m_mutex);
    m_cancelCurrent = true;
    m_jobs.clear();
    m_pending.clear();
}

bool TrackAnalyzer::takeJob(Job& job)
{
    UniqueLock<Mutex> lock(m_mutex);
    while (!m_stop.load() && m_jobs.empty())
        m_cv.wait(lock);
    if (m_stop) {
        return false;
    }
    job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_currentId = job.uuid;
    m_cancelCurrent = false;
    return true;
}

void TrackAnalyzer::finishJob(const std::string& uuid, bool& cancelled)
{
    // The cancel flag is read under the lock that also ends the job, so a
    // cancel either lands before this point (no result) or finds the uuid
    // no longer running.
    LockGuard<Mutex> lock(m_mutex);
    cancelled = m_cancelCurrent.load();
    m_currentId.clear();
    // After a cancel the uuid may have been submitted again while this job
    // ran; that queued job keeps it pending.
    const bool queuedAgain = std::any_of(
        m_jobs.begin(), m_jobs.end(), [&uuid](const Job& queued) { return queued.uuid == uuid; });
    if (!queuedAgain) {
        m_pending.erase(uuid);
    }
}

void TrackAnalyzer::run()
{
    ThreadUtils::SetCurrentThreadName("tavrin-analyzer");
    ThreadUtils::LowerCurrentThreadToUtilityPriority();

    Job job;
    while (takeJob(job)) {
        Logger::output(LogLevel::Info, "", "Analyzer: Starting analysis of %s.", job.uuid);
        const AnalysisResult result = m_analyzer.analyzeFile(job.path, m_cancelCurrent);
        bool cancelled = false;
        finishJob(job.uuid, cancelled);
        if (cancelled || !result.valid) {
            Logger::output(LogLevel::Info, "", "Analyzer: Skipped result for %s (cancelled=%d valid=%d).",
                job.uuid, cancelled ? 1 : 0, result.valid ? 1 : 0);
            continue;
        }
        if (!m_callback) {
            continue;
        }
        try {
            m_callback(job.uuid, result);
        } catch (const std::exception& error) {
            // The callback's failure must not end the analyzer thread.
            Logger::output(LogLevel::Warning, "", "Analyzer: Result callback for %s failed: %s.", job.uuid,
                error.what());
        } catch (...) {
            if (ThreadUtils::CaughtThreadUnwinding()) {
                throw;
            }
            Logger::output(LogLevel::Warning, "", "Analyzer: Result callback for %s failed.", job.uuid);
        }
    }
}
