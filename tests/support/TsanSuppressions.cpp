// Built into every test executable of a ThreadSanitizer build.
//
// The tests open libtavrin.so with dlopen, so the library's thread_local
// variables live in blocks glibc allocates for each thread. When a thread has
// ended, glibc frees its blocks from whichever thread next takes over the
// cached stack, after synchronising through locks of its own that the
// sanitizer does not see; it then reports the free as racing with the dead
// thread's last writes to its own thread_local variables. Only reports with
// that free in a stack are left out.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:_dl_deallocate_tls\n";
}
