#pragma once

#include <vector>

// Checks of the plain arguments the host passes. Each logs one error line
// naming the export and returns false when the argument must be refused; the
// export then does nothing else.

// A text the export cannot do without (NULL is refused).
bool RequireText(const char* name, const char* text);
// A float that the engine computes with or reports back in JSON.
bool RequireFinite(const char* name, float value);
// A size or a count: negative values are refused.
bool RequireNonNegative(const char* name, int value);
// A host array with its own count: a negative count, or values missing for a
// positive one, is refused.
bool ValidArray(const char* name, const void* values, int count);

// The count values of a host array checked with ValidArray.
template <typename T> std::vector<T> CopyArray(const T* values, int count)
{
    return count > 0 ? std::vector<T>(values, values + count) : std::vector<T>();
}
