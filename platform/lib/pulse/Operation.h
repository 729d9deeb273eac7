/*
 * Keeps a libpulse request's handle until reset() or destruction, with moves handing the reference
 * on and emptying the source.
 */
#pragma once

#include <pulse/operation.h>

#include <utility>

// Owns one reference to a pa_operation.
class PulseOperation {
public:
    PulseOperation() = default;
    explicit PulseOperation(pa_operation* operation)
        : m_operation(operation)
    {
    }
    ~PulseOperation() { reset(); }
    PulseOperation(PulseOperation&& other) noexcept
        : m_operation(std::exchange(other.m_operation, nullptr))
    {
    }
    PulseOperation& operator=(PulseOperation&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_operation = std::exchange(other.m_operation, nullptr);
        }
        return *this;
    }
    PulseOperation(const PulseOperation&) = delete;
    PulseOperation& operator=(const PulseOperation&) = delete;

    // Dropping the reference does not stop the request: it goes on in the library and its callback
    // may still run. Call cancel() first when the callback's data is about to go away.
    void reset(pa_operation* operation = nullptr)
    {
        if (m_operation)
            pa_operation_unref(m_operation);
        m_operation = operation;
    }

    // Stops the operation's callback from ever running (main loop lock held).
    void cancel()
    {
        // The handle stays held after cancelling, so reset() still has a reference to release.
        if (m_operation)
            pa_operation_cancel(m_operation);
    }

    pa_operation* get() const { return m_operation; }
    explicit operator bool() const { return m_operation != nullptr; }

private:
    pa_operation* m_operation = nullptr;
};
