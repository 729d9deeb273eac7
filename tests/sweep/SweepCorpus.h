#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Damaged and crafted media for the sweep: valid files of every format the
// engine decodes (made with Debian's encoders), then `perFormat` variants of
// each: truncated, bytes flipped, ranges zeroed or repeated, junk inserted,
// the header scrambled, and header fields set to extreme values (sample
// rates, sample counts, granules, with their checksums made good where a
// demuxer checks them). The same seed gives the same files.
// Returns the paths written (the valid originals first).
std::vector<std::string> MakeSweepCorpus(const std::string& dir, int perFormat, uint32_t seed);
