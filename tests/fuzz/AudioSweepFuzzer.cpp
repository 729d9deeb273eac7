// The corrupted-file sweep's check with the fuzzer choosing the files: each
// input is opened from its path and through file procedures, decoded to its
// end, repositioned and analysed; the lengths must match what was decoded and
// the analysis must be possible. As in the sweep (without --strict), a damaged
// file may decode differently through the procedures than from its path.
#include "tests/fuzz/FuzzSupport.h"
#include "tests/sweep/SweepCheck.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/tavrin-fuzz-sweep-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    g_path = std::string(folder) + "/input";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    std::string detail;
    const SweepVerdict verdict = CheckAudioFile(g_path, detail);
    if (verdict != SweepVerdict::Clean && verdict != SweepVerdict::Mismatch) {
        std::fprintf(stderr, "sweep check: %s: %s\n", SweepVerdictName(verdict), detail.c_str());
        std::abort();
    }
    return 0;
}
