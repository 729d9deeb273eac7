#pragma once

#include <cstdint>

class AudioFile;

// Exact sample counts and encoder delays that FFmpeg reads but does not give
// out, taken from the files' own headers. Each reads the head of the file
// and puts the read position back where it was.
class GaplessInfo {
public:
    struct Trim {
        int64_t totalFrames = -1; // the track's exact length, -1 when unknown
        int64_t leadFrames = 0; // decoder output before the first sample of the track
    };

    // MP3 with a Xing/Info frame and a LAME tag: frames × samples per frame
    // minus the encoder delay and padding (FFmpeg trims both itself).
    static Trim Mp3(AudioFile& file);
    // Musepack SV8: the sample count and beginning silence of the stream
    // header, and the decoder's synthesis delay, which FFmpeg leaves in.
    static Trim MusepackSv8(AudioFile& file);
    // AAC in MP4 with an iTunSMPB comment (what iTunes writes, with or
    // without an edit list): its length field. FFmpeg skips the encoder
    // delay it names itself, but not the padding after the track's end.
    static Trim Mp4ItunesComment(AudioFile& file);
    // DSF: the sample count of the format chunk, in frames of the decimated
    // output (one eighth of the DSD rate).
    static Trim Dsf(AudioFile& file);
};
