#pragma once

#include <opus/opusfile.h>

#include <memory>

// Owns one libopusfile decoder; the only place an OggOpusFile is freed.
struct OpusFileDeleter {
    void operator()(OggOpusFile* file) const { op_free(file); }
};
using OpusFileHandle = std::unique_ptr<OggOpusFile, OpusFileDeleter>;
