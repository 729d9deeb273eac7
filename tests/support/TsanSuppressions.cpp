// Built into every test executable of a ThreadSanitizer build: the reports it
// leaves out come from synchronisation the sanitizer cannot see, never from
// the engine's own code (the sound server and path monitor wrappers included).
//
// libpulse and GLib synchronise through their own atomics and futex-based
// locks, in libraries built without the sanitizer: the device manager asks the
// sound server about devices even where none answers, and the network path
// monitor runs a GLib main loop.
//
// FFmpeg's frame threads (a whole-file analysis decodes with them) hand
// frames and their buffers back to the decoding thread through FFmpeg's own
// atomics, in libraries built without the sanitizer.
//
// Tests that open libtavrin.so with dlopen keep the library's thread_local
// variables in blocks glibc allocates for each thread. When a thread has
// ended, glibc frees its blocks from whichever thread next takes over the
// cached stack, ordered by locks of its own; the sanitizer reports that free
// as racing with the dead thread's last writes to its thread_local variables.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libpulse.so\n"
           "race:libpulsecommon\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libavcodec.so\n"
           "race:libavutil.so\n"
           "race:_dl_deallocate_tls\n";
}
