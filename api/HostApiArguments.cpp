/*
 * Tests single host arguments and logs each refusal under the export name the caller passes in.
 */
#include "api/HostApiArguments.h"

#include "core/Logger.h"

#include <cmath>

bool RequireText(const char* name, const char* text)
{
    if (text != nullptr) {
        return true;
    }
    Logger::output(LogLevel::Error, "", "%s: a text argument is NULL; ignored.", name);
    return false;
}

bool RequireFinite(const char* name, float value)
{
    // False for NaN and for both infinities.
    if (std::isfinite(value)) {
        return true;
    }
    Logger::output(
        LogLevel::Error, "", "%s: %f is not a finite number; ignored.", name, static_cast<double>(value));
    return false;
}

bool RequireNonNegative(const char* name, int value)
{
    if (value >= 0) {
        return true;
    }
    Logger::output(LogLevel::Error, "", "%s: %d is negative; ignored.", name, value);
    return false;
}

bool ValidArray(const char* name, const void* values, int count)
{
    // A null pointer with count 0 passes as an empty array; null with count 3, or count -1 with
    // any pointer, is refused.
    if (count < 0 || (count > 0 && values == nullptr)) {
        Logger::output(
            LogLevel::Error, "", "%s: invalid array (%d values at %p); ignored.", name, count, values);
        return false;
    }
    return true;
}
