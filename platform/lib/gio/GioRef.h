/*
 * Ties GLib references to C++ scopes: an object reference can be moved, while a main context and
 * its loop stay where they were made.
 */
#pragma once

#include <gio/gio.h>

#include <utility>

// Owns one reference to a GObject (g_object_unref here, nowhere else).
template <typename T> class GObjectRef {
public:
    GObjectRef() = default;
    explicit GObjectRef(T* object)
        : m_object(object)
    {
    }
    ~GObjectRef() { reset(); }
    GObjectRef(GObjectRef&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    GObjectRef& operator=(GObjectRef&& other) noexcept
    {
        // Without this test, moving an object onto itself would drop its reference and leave it
        // empty.
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;

    // Takes over the caller's reference without adding one. The old reference is dropped first, so
    // the new pointer needs a reference of its own even if it equals the held one.
    void reset(T* object = nullptr)
    {
        if (m_object)
            g_object_unref(m_object);
        m_object = object;
    }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// Owns one reference to a GMainContext.
class GMainContextRef {
public:
    GMainContextRef()
        : m_context(g_main_context_new())
    {
    }
    ~GMainContextRef() { g_main_context_unref(m_context); }
    GMainContextRef(const GMainContextRef&) = delete;
    GMainContextRef& operator=(const GMainContextRef&) = delete;
    GMainContext* get() const { return m_context; }

private:
    GMainContext* m_context;
};

// Owns one reference to a GMainLoop.
class GMainLoopRef {
public:
    // The loop takes its own reference to the context, so the two wrappers may be destroyed in
    // either order.
    explicit GMainLoopRef(GMainContext* context)
        : m_loop(g_main_loop_new(context, FALSE))
    {
    }
    ~GMainLoopRef() { g_main_loop_unref(m_loop); }
    GMainLoopRef(const GMainLoopRef&) = delete;
    GMainLoopRef& operator=(const GMainLoopRef&) = delete;
    GMainLoop* get() const { return m_loop; }

private:
    GMainLoop* m_loop;
};
