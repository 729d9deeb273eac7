#pragma once

// The engine's audio library: channels, decoding, user streams, effects,
// tempo, syncs, add-ons, the mixer and the output devices, offered to the
// engine as a C-style API. It is linked statically into libtavrin.so and none
// of its symbols is exported.
//
// Conventions that hold for every function below:
// - Every call sets the calling thread's error code (BASS_ErrorGetCode), 0 on
//   success. One thread's code never shows on another thread.
// - Handles are 32-bit and never 0 for a live object. A freed or never-valid
//   handle fails with BASS_ERROR_HANDLE; it never crashes.
// - Audio inside the layer is interleaved 32-bit float in the channel order a
//   WAVE file uses (front left, front right, centre, LFE, back left, back
//   right, side left, side right).
// - Stream, file, sync and add-on procedures run without any lock of the
//   layer held, so they may call back into the layer (create and free
//   streams, set and remove syncs, change positions and attributes).
//
// Values marked "given" are fixed by the engine's callers; every other value
// is this library's own.

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using BOOL = int;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using HSTREAM = DWORD; // a stream (any channel made by a BASS_*Create call)
using HCHANNEL = DWORD;
using HSYNC = DWORD;
using HFX = DWORD;
using HPLUGIN = DWORD;

// ---------------------------------------------------------------------------
// Error codes (BASS_ErrorGetCode)
// ---------------------------------------------------------------------------
#define BASS_OK 0
#define BASS_ERROR_MEM 1 // out of memory
#define BASS_ERROR_FILEOPEN 2 // the file (or add-on library) could not be opened
#define BASS_ERROR_DRIVER 3 // no output driver answers
#define BASS_ERROR_HANDLE 5 // not a live handle of the expected kind
#define BASS_ERROR_FORMAT 6 // sample format not supported
#define BASS_ERROR_POSITION 7 // given: invalid position
#define BASS_ERROR_INIT 8 // given: no output device initialised
#define BASS_ERROR_START 9 // given: the output is not started
#define BASS_ERROR_ALREADY 14 // given: already initialised / already done
#define BASS_ERROR_NOCHAN 18 // no free channel slot (handle table full)
#define BASS_ERROR_ILLTYPE 19 // attribute, effect or sync type not known
#define BASS_ERROR_ILLPARAM 20 // an argument is invalid
#define BASS_ERROR_DEVICE 23 // no such device
#define BASS_ERROR_NOPLAY 24 // the channel is not playing
#define BASS_ERROR_NOTFILE 27 // the stream is not a file stream
#define BASS_ERROR_NOTAVAIL 37 // given: not available (unsupported mode or data)
#define BASS_ERROR_DECODE 38 // the channel is (or is not) a decoding channel
#define BASS_ERROR_FILEFORM 41 // given: unsupported file format
#define BASS_ERROR_CODEC 44 // the codec is not supported
#define BASS_ERROR_ENDED 45 // given: the channel has ended
#define BASS_ERROR_BUSY 46 // the device is busy
#define BASS_ERROR_UNKNOWN -1

// ---------------------------------------------------------------------------
// Configuration (BASS_SetConfig / BASS_GetConfig / BASS_GetConfigPtr)
// ---------------------------------------------------------------------------
#define BASS_CONFIG_BUFFER 0 // given: output playback buffer, ms (default 500)
#define BASS_CONFIG_UPDATEPERIOD 1 // given: output update period, ms (default 25)
#define BASS_CONFIG_UPDATETHREADS 24 // given: accepted and stored
#define BASS_CONFIG_IOS_SESSION 34 // given: accepted and stored, no effect
#define BASS_CONFIG_DEV_DEFAULT 36 // given: device 1 follows the system default
#define BASS_CONFIG_HANDLES 41 // read only: number of live handles of any kind
#define BASS_CONFIG_UNICODE 42 // given: paths are UTF-8 on this platform in any case
#define BASS_CONFIG_SRC 43 // given: resampling quality 0 (quick) to 4 (very high)
#define BASS_CONFIG_ASYNCFILE_BUFFER 45 // given: accepted and stored (files are read on the pulling thread)
#define BASS_CONFIG_DEV_PERIOD 53 // given: device period, ms
#define BASS_CONFIG_MIXER_BUFFER 0x10601 // given: mixer source buffer, ms
#define BASS_CONFIG_DSD_GAIN 0x10801 // given: gain in dB applied to decoded DSD (default 6)
// BASS_GetConfigPtr only: the add-on function table (ADDON_FUNCTIONS below).
#define BASS_CONFIG_ADDON_FUNCTIONS 0x8000

// ---------------------------------------------------------------------------
// Stream and sample flags
// ---------------------------------------------------------------------------
#define BASS_SAMPLE_MONO 2 // given: down-mix the decoded file to one channel (averaging)
#define BASS_SAMPLE_FLOAT 0x100 // given: 32-bit float samples (else 16-bit integer)
#define BASS_STREAM_AUTOFREE 0x40000 // given (as "free with the file" in add-on flags)
#define BASS_STREAM_DECODE 0x200000 // given: decode-only channel, pulled by BASS_ChannelGetData
// Ours: a file stream decodes several frames at once on threads of the codec
// (where it can; FLAC and WavPack do), for reading a whole file fast. Those
// threads take the creating thread's priority.
#define BASS_STREAM_DECODE_THREADS 0x1000
#define BASS_ASYNCFILE 0x40000000 // given: accepted; files are read on the pulling thread
#define BASS_UNICODE 0x80000000 // accepted; paths are UTF-8

#define STREAMFILE_NOBUFFER 0 // user file procedures, read on demand
#define STREAMFILE_BUFFER 1 // treated as STREAMFILE_NOBUFFER
#define STREAMFILE_BUFFERPUSH 2 // not supported (BASS_ERROR_ILLPARAM)

// The end flag a stream procedure ORs into its result (given).
#define BASS_STREAMPROC_END 0x80000000u

// ---------------------------------------------------------------------------
// Channel types (BASS_CHANNELINFO::ctype)
// ---------------------------------------------------------------------------
#define BASS_CTYPE_STREAM 0x10000 // a user stream (BASS_StreamCreate)
#define BASS_CTYPE_STREAM_VORBIS 0x10002
#define BASS_CTYPE_STREAM_MP1 0x10003 // given
#define BASS_CTYPE_STREAM_MP2 0x10004 // given
#define BASS_CTYPE_STREAM_MP3 0x10005 // given
#define BASS_CTYPE_STREAM_AIFF 0x10006
#define BASS_CTYPE_STREAM_CA 0x10007 // given: "OS codec" type; ADTS AAC here (tag BASS_TAG_CA_CODEC)
#define BASS_CTYPE_STREAM_MIXER 0x10800
#define BASS_CTYPE_STREAM_FLAC 0x10900 // given
#define BASS_CTYPE_STREAM_APE 0x10700
#define BASS_CTYPE_STREAM_MPC 0x10A00
#define BASS_CTYPE_STREAM_MP4 0x10B01 // given: AAC in MP4
#define BASS_CTYPE_STREAM_ALAC 0x10E00 // given: ALAC in MP4
#define BASS_CTYPE_STREAM_OPUS 0x11200 // given: the engine's Opus add-on
#define BASS_CTYPE_STREAM_DSD 0x11700
#define BASS_CTYPE_STREAM_TEMPO 0x1F200
#define BASS_CTYPE_STREAM_WAV 0x40000 // WAVE, any sample format
#define BASS_CTYPE_STREAM_OTHER 0x1FFFF // any other format FFmpeg decodes

// ---------------------------------------------------------------------------
// Positions (BASS_ChannelGetPosition / SetPosition / GetLength)
// ---------------------------------------------------------------------------
#define BASS_POS_BYTE 0 // given: byte position in the channel's sample format
#define BASS_POS_END 0x10 // set the end position: the channel ends there
#define BASS_POS_INEXACT 0x8000000 // given: a seek may land near the position
#define BASS_POS_DECODE                                                                                      \
    0x10000000 // given: a playing mixer's decoding position, ahead of what is heard by what its output holds
#define BASS_POS_MIXER_RESET 0x10000 // mixer: reset sources as well (the mixer's own use)
// Ours, with BASS_POS_BYTE on a playing mixer: the mixed sound (not idle
// silence) its output holds and has not played yet, which is how far the
// sources' own positions run ahead of what is heard.
#define BASS_POS_HELD 0x20000

// ---------------------------------------------------------------------------
// BASS_ChannelIsActive (given)
// ---------------------------------------------------------------------------
#define BASS_ACTIVE_STOPPED 0
#define BASS_ACTIVE_PLAYING 1
#define BASS_ACTIVE_STALLED 2
#define BASS_ACTIVE_PAUSED 3

// ---------------------------------------------------------------------------
// Attributes (BASS_ChannelGet/Set/SlideAttribute)
// ---------------------------------------------------------------------------
#define BASS_ATTRIB_FREQ 1 // playback rate in Hz; read by a mixer to resample its source
#define BASS_ATTRIB_VOL 2 // volume 0..1 (more amplifies); applied by a mixer or output to its channel
#define BASS_ATTRIB_BITRATE 12 // given: read only, kbit/s of the file
#define BASS_ATTRIB_TEMPO 0x10000 // given: tempo stream, change in percent (-95..5000)
#define BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO 0x10012 // given: 0 or 1
#define BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK 0x10016 // given: 0 or 1
// Tempo stream, 0 or 1: at 1 the stage takes its source to have ended where it
// has read up to; what it holds plays out (at its tempo) and then it ends. For
// a stage taken out of a read chain whose audio must not be lost.
#define BASS_ATTRIB_TEMPO_DRAIN 0x1F000
// OR-ed into the attribute of BASS_ChannelSlideAttribute: slide on a
// logarithmic (decibel) curve instead of a linear one.
#define BASS_SLIDE_LOG 0x1000000

// ---------------------------------------------------------------------------
// BASS_ChannelGetData
// ---------------------------------------------------------------------------
// The length argument is a byte count (rounded down to whole frames), with
// BASS_DATA_FLOAT OR-ed in to get float samples from any channel.
#define BASS_DATA_AVAILABLE 0 // (for output mixers: bytes buffered)
#define BASS_DATA_FLOAT 0x40000000 // given
// FFT requests (output mixers): the 0x80000000 bit marks a request for
// spectrum data instead of samples. A 512-point FFT with a Hann window gives
// 256 float magnitudes of what was output most recently; a full-scale sine
// reads about 1.0 in its bin. Sample data is not consumed.
#define BASS_DATA_FFT512 0x80000001
#define BASS_DATA_FFT_REMOVEDC 0x10 // OR-ed into an FFT request: remove DC first

// ---------------------------------------------------------------------------
// Tags (BASS_ChannelGetTags)
// ---------------------------------------------------------------------------
#define BASS_TAG_CA_CODEC 11 // given: TAG_CA_CODEC record

// The codec record of kind 11: file type and audio format as four-character
// codes, big-endian like the operating system's codes ('m4af' = 0x6D346166,
// 'adts', 'aac ', 'alac').
struct TAG_CA_CODEC {
    DWORD ftype;
    DWORD atype;
    const char* name;
};

// ---------------------------------------------------------------------------
// Syncs (BASS_ChannelSetSync)
// ---------------------------------------------------------------------------
#define BASS_SYNC_END 2 // given: the channel reached its end; fires on the pulling thread
#define BASS_SYNC_POS 0 // not supported (BASS_ERROR_ILLTYPE)
#define BASS_SYNC_SLIDE 5 // a slide ended (completed, replaced or 0 ms); data = attribute
#define BASS_SYNC_STALL 6 // given: mixer source or output stalled (data 0) / resumed (data 1)
#define BASS_SYNC_FREE 8 // given: the channel was freed; fires last
#define BASS_SYNC_DEV_FAIL 14 // the output device failed
#define BASS_SYNC_MIXTIME 0x40000000 // given: accepted; every sync fires at mix time here
#define BASS_SYNC_ONETIME 0x80000000 // remove the sync after it fired once

using SYNCPROC = void(HSYNC handle, DWORD channel, DWORD data, void* user);

// ---------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------
// A stream procedure writes at most `length` bytes into `buffer` and returns
// the count, OR-ed with BASS_STREAMPROC_END once the stream has ended. It runs
// on the thread that pulls the stream.
using STREAMPROC = DWORD(HSTREAM handle, void* buffer, DWORD length, void* user);

// User file procedures. They may be called inside BASS_StreamCreateFileUser
// and later on the thread that pulls the stream; `read` may block. `close` is
// called exactly once: when the stream is freed, or when creation fails.
using FILECLOSEPROC = void(void* user);
using FILELENPROC = QWORD(void* user); // 0 = unknown
using FILEREADPROC = DWORD(void* buffer, DWORD length, void* user); // bytes, 0 or 0xFFFFFFFF at end/failure
using FILESEEKPROC = BOOL(QWORD offset, void* user);

struct BASS_FILEPROCS {
    FILECLOSEPROC* close;
    FILELENPROC* length;
    FILEREADPROC* read;
    FILESEEKPROC* seek;
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
struct BASS_CHANNELINFO {
    DWORD freq;
    DWORD chans;
    DWORD flags;
    DWORD ctype;
    DWORD origres; // bits per sample of the source, 0 when not known
    HPLUGIN plugin; // the add-on that made the stream, 0 for built-in decoders
    DWORD sample; // always 0
    const char* filename; // the path of a file stream, else null
};

struct BASS_PLUGINFORM {
    DWORD ctype;
    const char* name;
    const char* exts;
};

struct BASS_PLUGININFO {
    DWORD version;
    DWORD formatc;
    const BASS_PLUGINFORM* formats;
};

#define BASS_DEVICE_ENABLED 1
#define BASS_DEVICE_DEFAULT 2
#define BASS_DEVICE_INIT 4
#define BASS_DEVICE_TYPE_MASK 0xff000000 // given (type values given by the device manager)
#define BASS_DEVICE_FREQ 0x4000 // given: BASS_Init sets the device's rate
#define BASS_DEVICE_REINIT 0x80 // given: re-initialise in place, keeping the channels
#define BASS_NODEVICE 0x20000 // a channel not attached to any device

struct BASS_DEVICEINFO {
    const char* name;
    const char* driver; // the stable device id (PulseAudio sink name)
    DWORD flags;
};

struct BASS_INFO {
    DWORD flags;
    DWORD hwsize;
    DWORD hwfree;
    DWORD freesam;
    DWORD free3d;
    DWORD minrate;
    DWORD maxrate;
    BOOL eax;
    DWORD minbuf; // ms, the update period
    DWORD dsver;
    DWORD latency; // ms
    DWORD initflags;
    DWORD speakers;
    DWORD freq; // the rate the device runs at, never 0 once initialised
};

// ---------------------------------------------------------------------------
// Effects (BASS_ChannelSetFX): run inside BASS_ChannelGetData of the channel
// they sit on, higher priority first (equal priorities in the order set).
// ---------------------------------------------------------------------------
#define BASS_FX_VOLUME 9 // given: BASS_FX_VOLUME_PARAM
#define BASS_FX_BFX_PEAKEQ 0x10004 // peaking equaliser bands: BASS_BFX_PEAKEQ
#define BASS_FX_BFX_COMPRESSOR2 0x10011 // given: BASS_BFX_COMPRESSOR2

#define BASS_BFX_CHANALL -1 // every channel; else a bit mask, bit 0 = first channel

// The volume effect: the level moves from fCurrent (a negative value keeps the
// level it has) to fTarget over fTime seconds of the channel's audio; lCurve 0
// is linear, 1 logarithmic (a straight line in decibels).
struct BASS_FX_VOLUME_PARAM {
    float fTarget;
    float fCurrent;
    float fTime;
    DWORD lCurve;
};

// One band of the peaking equaliser (a biquad): fCenter in Hz, fGain in dB,
// width as fBandwidth in octaves or, when that is 0, as fQ.
struct BASS_BFX_PEAKEQ {
    int lBand;
    float fBandwidth;
    float fQ;
    float fCenter;
    float fGain;
    int lChannel;
};

// The compressor: fGain output gain in dB, fThreshold in dB (full scale = 0),
// fRatio, fAttack and fRelease in ms. Above the threshold a level L comes out
// at threshold + (L - threshold) / ratio, plus the gain; the detector follows
// the peak level of the selected channels, linked.
struct BASS_BFX_COMPRESSOR2 {
    float fGain;
    float fThreshold;
    float fRatio;
    float fAttack;
    float fRelease;
    int lChannel;
};

// ---------------------------------------------------------------------------
// Add-ons
// ---------------------------------------------------------------------------
#define BASS_PLUGIN_PROC 1 // given: BASS_PluginLoad's `file` is an entry function

// An add-on's entry function. A library add-on exports it as "BASSplugin".
// face 0 returns the add-on's BASS_PLUGININFO, face 1 its stream-creation
// procedure (ADDON_STREAMCREATEPROC); other faces return null.
using BASSPLUGINPROC = const void*(DWORD face);
// A library add-on cannot call into this (statically linked, hidden) layer,
// so it may also export "BASSplugin_functions": called once, right after
// loading and before the entry function, with the ADDON_FUNCTIONS table.
// An add-on linked into the engine reads the table with BASS_GetConfigPtr.
struct ADDON_FUNCTIONS;
using BASSPLUGINFUNCTIONSPROC = void(const ADDON_FUNCTIONS* functions);

// The file object the layer hands an add-on. Opaque to it; it is read through
// the ADDON_FUNCTIONS table.
using BASSFILE = void*;

// An add-on's stream-creation procedure: a stream handle, or 0 after setting
// an error code through the table.
using ADDON_STREAMCREATEPROC = HSTREAM(BASSFILE file, DWORD flags);

// The channel functions an add-on gives for each of its streams (entry 2 of
// ADDON_FUNCTIONS): fifteen pointer-sized entries; unused entries are null.
// `inst` is the user pointer given with the stream.
#define ADDON_OWNPOS 8 // flags word: SetPosition returns the position the stream continues at
struct ADDON_CHANNEL_FUNCTIONS {
    uintptr_t flags; // entry 0
    void (*Free)(void* inst); // 1
    QWORD (*GetLength)(void* inst, DWORD mode); // 2: all ones + error for an unsupported mode
    void* reserved3; // 3
    void* reserved4; // 4
    void (*GetInfo)(void* inst, BASS_CHANNELINFO* info); // 5: freq, chans, ctype
    BOOL (*CanSetPosition)(void* inst, QWORD position, DWORD mode); // 6
    QWORD (*SetPosition)(void* inst, QWORD position, DWORD mode); // 7: all ones on failure
    void* reserved8[5]; // 8..12
    BOOL (*Attribute)(void* inst, DWORD attrib, float* value, int set); // 13: set 0 reads
    void* reserved14; // 14
};

// The table an add-on gets from BASS_GetConfigPtr(BASS_CONFIG_ADDON_FUNCTIONS):
// pointer-sized entries, counted from 0.
struct ADDON_FUNCTIONS {
    void (*SetError)(int code); // 0: the calling thread's error code
    void* reserved1; // 1
    // 2: a decode stream whose audio comes from `proc`; the stream starts
    // locked by the calling thread (BASS_ChannelLock(handle, FALSE) releases it;
    // it is released in any case when the creation procedure returns).
    HSTREAM(*CreateStream)
    (DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* inst,
        const ADDON_CHANNEL_FUNCTIONS* functions);
    void* reserved3[12]; // 3..14
    void (*SetStream)(BASSFILE file, HSTREAM handle); // 15: the stream now owns the file
    DWORD (*GetFlags)(BASSFILE file); // 16: the file's own stream flags (0 here)
    void* reserved17; // 17
    DWORD (*Read)(BASSFILE file, void* buffer, DWORD length); // 18: bytes read
    BOOL (*Seek)(BASSFILE file, QWORD offset); // 19
    // 20: mode BASSFILE_POS_CURRENT the read position, BASSFILE_POS_END the
    // file's length (0 when unknown), BASSFILE_POS_AVAILABLE bytes readable now.
    QWORD (*GetPos)(BASSFILE file, DWORD mode);
};
#define BASSFILE_POS_CURRENT 0
#define BASSFILE_POS_AVAILABLE 1
#define BASSFILE_POS_END 2

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option); // 0xFFFFFFFF + BASS_ERROR_ILLTYPE for an unknown option
const void* BASS_GetConfigPtr(DWORD option);
DWORD BASS_GetVersion(); // 0xAABBCCDD = version AA.BB.CC.DD
DWORD BASS_FX_GetVersion();
int BASS_ErrorGetCode();
// Loads an add-on: a library path (dlopen; its "BASSplugin" entry), or with
// BASS_PLUGIN_PROC an entry function passed in `file`. Loading the same add-on
// again returns the same handle.
HPLUGIN BASS_PluginLoad(const char* file, DWORD flags);
const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle);
BOOL BASS_PluginFree(HPLUGIN handle);

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------
// Only decode streams (BASS_STREAM_DECODE) are made here; others fail with
// BASS_ERROR_DECODE (the engine plays everything through its mixer).
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user);
// mem must be FALSE (memory files are not supported); offset and length
// select a part of the file (length 0: to its end).
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);
HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user);
// A tempo stream over a decode channel (SoundTouch): BASS_ATTRIB_TEMPO changes
// the speed without changing the pitch. Its length and positions are those
// of the source; setting its position moves the source and flushes the stage.
HSTREAM BASS_FX_TempoCreate(DWORD chan, DWORD flags);
// Frees any stream (also a mixer). Waits for a procedure of that stream in
// flight on another thread; called from inside it, the free completes when
// that procedure returns. The free syncs fire last.
BOOL BASS_StreamFree(HSTREAM handle);

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------
BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info);
const char* BASS_ChannelGetTags(DWORD handle, DWORD tags);
// Bytes written, or 0xFFFFFFFF on failure (BASS_ERROR_ENDED once ended).
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode); // all ones on failure
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode); // all ones on failure
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos); // negative on failure
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos); // whole frames; all ones on failure
DWORD BASS_ChannelIsActive(DWORD handle);
BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value);
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
// Slides in real time (also on channels nobody pulls); the slide syncs fire
// when it ends, completes, is replaced or takes 0 ms.
BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time);
BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib);
BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device);
DWORD BASS_ChannelGetDevice(DWORD handle); // 0xFFFFFFFF on failure
// Locks the channel against being pulled by other threads (recursive for the
// locking thread); FALSE unlocks.
BOOL BASS_ChannelLock(DWORD handle, BOOL lock);
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);
BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx);
BOOL BASS_FXSetParameters(HFX handle, const void* params);
BOOL BASS_FXGetParameters(HFX handle, void* params);
BOOL BASS_FXReset(HFX handle);
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync);

// ---------------------------------------------------------------------------
// Mixer, output devices and spectrum (the mixer/output part of the layer)
// ---------------------------------------------------------------------------
#define BASS_MIXER_NONSTOP 0x20000 // output silence while no source sounds
#define BASS_MIXER_CHAN_DOWNMIX 0x400000 // down-mix the source to the mixer's channels
#define BASS_MIXER_DOWNMIX BASS_MIXER_CHAN_DOWNMIX
#define BASS_MIXER_CHAN_NORAMPIN 0x800000 // no ramp-in at start or after a reposition
#define BASS_MIXER_NORAMPIN BASS_MIXER_CHAN_NORAMPIN
#define BASS_MIXER_CHAN_PAUSE 0x2000000 // the source is paused (source flag)
#define BASS_MIXER_PAUSE BASS_MIXER_CHAN_PAUSE

DWORD BASS_Mixer_GetVersion();
HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags);
BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags);
BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM handle, DWORD channel, DWORD flags, QWORD start, QWORD length);
BOOL BASS_Mixer_ChannelRemove(DWORD handle);
// Sets the bits of `mask` to those of `flags` and returns the new flags; mask 0
// only reads. 0xFFFFFFFF on failure.
DWORD BASS_Mixer_ChannelFlags(DWORD handle, DWORD flags, DWORD mask);
// The number of sources (and up to `count` of their handles); 0xFFFFFFFF on failure.
DWORD BASS_Mixer_StreamGetChannels(DWORD handle, DWORD* channels, DWORD count);
HSYNC BASS_Mixer_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
// Ours: the paused source `handle` starts on the frame after the last one of
// the source `after` (of the same mixer) once that has played to its end, so
// two items that cannot share a channel follow each other without a gap.
// `after` 0 cancels; so does any change of the source's pause flag, or
// `after` leaving the mixer before its end.
BOOL BASS_Mixer_ChannelStartAfter(DWORD handle, DWORD after);

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info);
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* window, void* clsid);
BOOL BASS_GetInfo(BASS_INFO* info);
DWORD BASS_GetDevice(); // 0xFFFFFFFF (-1) with BASS_ERROR_INIT when none is initialised
BOOL BASS_Start();
BOOL BASS_Stop();
BOOL BASS_Pause();
DWORD BASS_IsStarted(); // 0 not started, 1 started, 3 interrupted
BOOL BASS_Free();
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
