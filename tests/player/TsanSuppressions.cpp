// ThreadSanitizer does not see libpulse's own synchronisation; the device
// manager asks the sound server about devices even where none answers, so
// reports from inside libpulse are silenced for this executable.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libpulse.so\n"
           "race:libpulsecommon\n"
           "race:PulseConnection::connect\n"
           "race:PulseConnection::connectLocked\n";
}
