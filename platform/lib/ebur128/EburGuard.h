/*
 * Holds a raw ebur128_state pointer with one owner at a time: a move leaves the source null,
 * copying is deleted, and the destructor and move assignment both release through reset(), which
 * does nothing on an empty guard.
 */
#pragma once

#include <ebur128.h>

#include <utility>

// Owns one libebur128 meter state; the only place in the engine that
// destroys one.
class EburGuard {
public:
    EburGuard() = default;
    explicit EburGuard(ebur128_state* state)
        : m_state(state)
    {
    }
    ~EburGuard() { reset(); }

    EburGuard(EburGuard&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    EburGuard& operator=(EburGuard&& other) noexcept
    {
        if (this != &other) {
            // Frees the state held so far; overwriting m_state without this would leak it.
            reset();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    EburGuard(const EburGuard&) = delete;
    EburGuard& operator=(const EburGuard&) = delete;

    ebur128_state* get() const { return m_state; }
    explicit operator bool() const { return m_state != nullptr; }

    void reset()
    {
        if (m_state != nullptr) {
            ebur128_destroy(&m_state); // sets m_state to null
        }
    }

private:
    ebur128_state* m_state = nullptr;
};
