/*
 * Carries a libpulse connection through moves and takes it down in reset(), which the destructor
 * and move assignment share; a moved-from wrapper is empty and its reset() does nothing.
 */
#pragma once

#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <utility>

// Owns one pa_context: disconnected and unreferenced here, with the main
// loop's lock held by the caller (or the loop stopped).
class PulseContext {
public:
    PulseContext() = default;
    explicit PulseContext(pa_context* context)
        : m_context(context)
    {
    }
    ~PulseContext() { reset(); }
    PulseContext(PulseContext&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
    {
    }
    PulseContext& operator=(PulseContext&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_context = std::exchange(other.m_context, nullptr);
        }
        return *this;
    }
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    void reset(pa_context* context = nullptr)
    {
        if (m_context) {
            // Disconnecting changes the context's state, which would call the state callback while
            // its owner is being torn down. Both callbacks are therefore cleared first, and the
            // reference goes last because the calls above still use the context.
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        m_context = context;
    }

    pa_context* get() const { return m_context; }
    explicit operator bool() const { return m_context != nullptr; }

private:
    pa_context* m_context = nullptr;
};
