#include "api/HostApiGuard.h"
#include "api/HostCallbacks.h"
#include "api/HostLogQueue.h"
#include "api/tavrin.h"
#include "core/Logger.h"

#include <string>

namespace {

// Any thread that logs, often with engine locks held: the line is queued and
// reaches the host on the delivery thread.
void internal_log_callback(LogLevel level, const std::string& message)
{
    const auto callback = g_log_callback.load();
    if (callback.function == nullptr) {
        return;
    }
    HostLogQueue::Get().push(callback.function, callback.userData, static_cast<int>(level), message);
}

} // namespace

extern "C" TAVRIN_EXPORT void tavrin_set_logger_callback(tavrin_log_cb callback, void* userData)
{
    GuardedExport("tavrin_set_logger_callback", [&] {
        g_log_callback.store({callback, userData});
        Logger::Get().setCallback(internal_log_callback);
        // Lines queued for an earlier callback reach it before this returns,
        // so the host may let go of what that callback uses.
        HostLogQueue::Get().flush();
    });
}

extern "C" TAVRIN_EXPORT void tavrin_initialize_file_logging(const char* basePath)
{
    GuardedExport("tavrin_initialize_file_logging", [&] {
        if (basePath == nullptr) {
            Logger::output(LogLevel::Error, "", "tavrin_initialize_file_logging: no path given; ignored.");
            return;
        }
        Logger::Get().initializeFileLogging(std::string(basePath));
    });
}

extern "C" TAVRIN_EXPORT void tavrin_send_log(int level, const char* message)
{
    GuardedExport("tavrin_send_log", [&] {
        if (message == nullptr) {
            Logger::output(LogLevel::Error, "", "tavrin_send_log: no message given; ignored.");
            return;
        }
        Logger::output(static_cast<LogLevel>(level), "Tavrin", "%s", message);
    });
}
