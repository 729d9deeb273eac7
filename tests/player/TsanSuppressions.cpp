// ThreadSanitizer does not see the synchronisation inside libpulse and GLib
// (their own atomics and futex-based locks, in libraries built without it):
// the device manager asks the sound server about devices even where none
// answers, and the network path monitor runs a GLib main loop. Reports from
// inside those libraries are silenced for this executable; the engine's own
// code, the sound server and path monitor wrappers included, is not.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libpulse.so\n"
           "race:libpulsecommon\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n";
}
