/*
 * Runs the queued fetches on one background thread through libcurl's multi interface. Other
 * threads only leave contexts and ids in m_pending and m_cancelled under the mutex and wake the
 * thread. Each pass of run() moves the transfers forward, completes the finished ones, waits for
 * activity, and then takes in new requests and cancellations. m_active finds accepted contexts by
 * id and is shared under the mutex, while m_transfers finds them by libcurl handle and belongs to
 * the thread alone. Completions are reported with the mutex released, because a callback may call
 * request() or cancel(), which lock it.
 */
#include "network/NetworkRequestManager.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace {

constexpr int kWaitMs = 10000; // tickle() and socket activity end the wait early
// Pause after a failure of the multi interface, so the thread does not spin.
constexpr auto kFailurePause = std::chrono::milliseconds(100);

// Null until the first Get(), which the exit handler has to allow for.
NetworkRequestManager* g_manager = nullptr;
std::once_flag g_managerOnce;

void NetworkRequestManagerExitHandler()
{
    if (g_manager)
        g_manager->stop();
}

} // namespace

void NetworkRequestManager::CreateSingletonStatic()
{
    // Never destroyed: its thread runs until the process ends.
    g_manager = new NetworkRequestManager();
    // As no destructor will run, this handler is what stops and joins the thread at exit.
    std::atexit(NetworkRequestManagerExitHandler);
}

NetworkRequestManager& NetworkRequestManager::Get()
{
    std::call_once(g_managerOnce, &NetworkRequestManager::CreateSingletonStatic);
    return *g_manager;
}

NetworkRequestManager::NetworkRequestManager()
{
    // Must exist before the thread starts, since run() uses it in its first pass. If it cannot be
    // made, the thread still runs and fails what is queued.
    m_multi = CurlMulti::Create();
    if (!m_multi.valid())
        Logger::output(LogLevel::Error, "", "Networking: Unable to create the transfer interface.");
    m_thread = std::thread(&NetworkRequestManager::run, this);
}

void NetworkRequestManager::setEventCallbacks(NetworkProgressCallback progress,
    NetworkCompletionCallback completion, NetworkEventSourceCallback eventSource, void* userData)
{
    // request() copies these into each context, so a change reaches only requests queued
    // afterwards.
    m_progressCallback = progress;
    m_completionCallback = completion;
    m_eventSourceCallback = eventSource;
    m_userData = userData;
}

void NetworkRequestManager::request(const std::shared_ptr<NetworkRequestContext>& context)
{
    if (!context)
        return;
    {
        LockGuard<Mutex> lock(m_mutex);
        // Has to precede the push: once the context is in the list and the lock is free, the
        // manager thread may start it.
        context->setEventCallbacks(
            m_progressCallback, m_completionCallback, m_eventSourceCallback, m_userData);
        m_pending.push_back(context);
    }
    tickle();
}

void NetworkRequestManager::cancel(int id)
{
    {
        LockGuard<Mutex> lock(m_mutex);
        // Only noted here; the thread looks the id up in its next pass. An id that matches nothing
        // by then is dropped without a report.
        m_cancelled.push_back(id);
    }
    tickle();
}

void NetworkRequestManager::initialize()
{
    std::vector<std::shared_ptr<NetworkRequestContext>> queued;
    {
        LockGuard<Mutex> lock(m_mutex);
        // Accepted requests belong to the manager thread, so they are cancelled by id there.
        // Pending ones are taken out under the same lock, so no request can be handled both ways.
        for (const auto& entry : m_active)
            m_cancelled.push_back(entry.first);
        queued.swap(m_pending);
    }
    tickle();
    // On the caller's thread: these never reached the manager thread.
    for (const auto& context : queued)
        context->complete(false);
}

void NetworkRequestManager::tickle()
{
    // libcurl allows this call from any thread. A wakeup sent while the thread is not waiting ends
    // its next wait at once, so work queued just before the poll does not sit there for 10
    // seconds.
    m_multi.wakeup();
}

void NetworkRequestManager::stop()
{
    // Only the first caller goes on, so the thread is joined or detached once.
    if (m_stopped.exchange(true))
        return;
    // Cleared before the wakeup, so that the woken loop sees it when it tests its condition.
    m_running = false;
    tickle();
    if (!m_thread.joinable())
        return;
    // A fetch callback that ends the process runs on the thread itself.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void NetworkRequestManager::run()
{
    ThreadUtils::SetCurrentThreadName(kThreadName);
    while (m_running) {
        if (!m_multi.valid()) {
            failAllTransfers(CURLM_BAD_HANDLE);
            // Still needed without a multi handle: it takes in the queued requests and completes
            // each with a failure, so none waits for ever. The sleep replaces the poll, which
            // would need the handle.
            startAndCancel();
            std::this_thread::sleep_for(kFailurePause);
            continue;
        }
        int running = 0;
        const CURLMcode performed = curl_multi_perform(m_multi.get(), &running);
        // CURLM_CALL_MULTI_PERFORM is no failure but a request to call again, so that case neither
        // fails the transfers nor pauses below.
        if (performed != CURLM_OK && performed != CURLM_CALL_MULTI_PERFORM) {
            Logger::output(LogLevel::Error, "", "Networking: Error doing multi perform (%d)",
                static_cast<int>(performed));
            failAllTransfers(performed);
        }
        finishTransfers();
        if (performed == CURLM_OK) {
            if (curl_multi_poll(m_multi.get(), nullptr, 0, kWaitMs, nullptr) != CURLM_OK)
                std::this_thread::sleep_for(kFailurePause);
        } else if (performed != CURLM_CALL_MULTI_PERFORM) {
            std::this_thread::sleep_for(kFailurePause);
        }
        // Placed after the wait, so whatever ended it is taken in before the next perform.
        startAndCancel();
    }
}

void NetworkRequestManager::finishTransfers()
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    // The messages do not survive the removal of their handles: collect first.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE)
            done.emplace_back(message->easy_handle, message->data.result);
    }
    for (const auto& [handle, result] : done) {
        // Handles already detached, for example by failAllTransfers() in the same pass, have no
        // entry and must not complete again.
        auto it = m_transfers.find(handle);
        if (it == m_transfers.end())
            continue;
        // A copy, not a reference: detach() erases the map entry that the iterator points to.
        std::shared_ptr<NetworkRequestContext> context = it->second;
        detach(*context);
        // Forgotten before the report, so a cancel() of this id from inside the callback no longer
        // finds it.
        forgetActive(context);
        context->setCompletionCode(result);
        context->complete(false);
    }
}

void NetworkRequestManager::startAndCancel()
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    std::vector<std::shared_ptr<NetworkRequestContext>> added;
    std::vector<std::shared_ptr<NetworkRequestContext>> cancelled;
    {
        LockGuard<Mutex> lock(m_mutex);
        // Pending requests become active before the cancellations are read. If request 7 is queued
        // and cancelled within one pass, it is found, never handed to libcurl, and completes as
        // cancelled.
        for (auto& context : m_pending) {
            m_active.emplace(context->id, context);
            added.push_back(std::move(context));
        }
        m_pending.clear();
        for (int id : m_cancelled) {
            // Several active requests may share an id, and a cancellation takes all of them. The
            // same id listed twice finds nothing the second time.
            auto [first, last] = m_active.equal_range(id);
            for (auto it = first; it != last; ++it)
                cancelled.push_back(it->second);
            m_active.erase(first, last);
        }
        m_cancelled.clear();
    }

    const std::set<NetworkRequestContext*> cancelledSet = [&] {
        std::set<NetworkRequestContext*> set;
        for (const auto& context : cancelled)
            set.insert(context.get());
        return set;
    }();
    std::vector<std::shared_ptr<NetworkRequestContext>> failed;
    for (auto& context : added) {
        if (cancelledSet.count(context.get()))
            continue;
        if (!context->handle()) {
            context->setCompletionCode(CURLE_FAILED_INIT);
            // Failures are collected and reported at the end, once the other new requests have
            // been handed to libcurl.
            failed.push_back(context);
            continue;
        }
        if (!m_multi.valid()) {
            context->setMultiFailure(CURLM_BAD_HANDLE);
            failed.push_back(context);
            continue;
        }
        const CURLMcode code = curl_multi_add_handle(m_multi.get(), context->handle().get());
        if (code != CURLM_OK) {
            Logger::output(LogLevel::Error, "", "Networking: Unable to start request %d (%d).", context->id,
                static_cast<int>(code));
            context->setMultiFailure(code);
            failed.push_back(context);
            continue;
        }
        // Keyed by the handle because that is what libcurl's messages name. The shared pointer
        // keeps the context alive while libcurl calls into it.
        m_transfers.emplace(context->handle().get(), context);
    }

    for (const auto& context : cancelled) {
        Logger::output(LogLevel::Debug, "", "Networking: Cancelling request %d.", context->id);
        // Detached first, so no more data can arrive after the completion. For a request that was
        // never started this does nothing.
        detach(*context);
        context->complete(true);
    }
    for (const auto& context : failed) {
        forgetActive(context);
        context->complete(false);
    }
}

void NetworkRequestManager::failAllTransfers(CURLMcode code)
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    std::vector<std::shared_ptr<NetworkRequestContext>> contexts;
    // Copied first, because detach() erases from m_transfers and would upset a loop over it.
    for (const auto& entry : m_transfers)
        contexts.push_back(entry.second);
    for (const auto& context : contexts) {
        detach(*context);
        forgetActive(context);
        context->setMultiFailure(code);
        context->complete(false);
    }
}

void NetworkRequestManager::forgetActive(const std::shared_ptr<NetworkRequestContext>& context)
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    LockGuard<Mutex> lock(m_mutex);
    auto [first, last] = m_active.equal_range(context->id);
    for (auto it = first; it != last; ++it) {
        // Compares the context and not just the id, so another request with the same id stays
        // active. A context already taken out by a cancellation is simply not found.
        if (it->second == context) {
            m_active.erase(it);
            return;
        }
    }
}

void NetworkRequestManager::detach(NetworkRequestContext& context)
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    CURL* handle = context.handle().get();
    // The map decides whether libcurl still holds the handle, so repeated calls and null handles
    // end here. The erase drops one shared pointer, so the caller must hold its own to go on using
    // the context.
    auto it = m_transfers.find(handle);
    if (it == m_transfers.end())
        return;
    curl_multi_remove_handle(m_multi.get(), handle);
    m_transfers.erase(it);
}
