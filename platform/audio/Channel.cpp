/*
 * Renders, positions, fades and frees one audio channel that callers reach by handle. Samples go
 * from render through the effect chain in pullInternal, and getData converts them to the caller's
 * format. Two locks split the work: the gate, held by one thread at a time, which may enter it
 * again, covers a whole pull and the teardown, while m_mutex covers short reads and writes of
 * state. Hooks, effects and sync procedures run without m_mutex, because they may call back into
 * the channel. A freed channel is torn down once, by the thread that leaves the gate last.
 */
#include "platform/audio/Channel.h"

#include "platform/audio/Effect.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/RenderClock.h"
#include "platform/audio/SlideTimer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Failure value of the QWORD results: all bits set, so that 0 stays a valid position.
constexpr QWORD kFailed = std::numeric_limits<QWORD>::max();
constexpr DWORD kSpecialDataBit = 0x80000000u;
constexpr DWORD kLengthMask = 0x0FFFFFFFu;
// Logarithmic slides run in decibels; silence is taken as this level.
constexpr float kLogFloor = 1e-5f;

// Scales to 16 bits and clamps: 0.5 gives 16384, while 1.0 would give 32768 and is held at 32767.
int16_t toInt16(float sample)
{
    const float scaled = sample * 32768.0f;
    // The negated comparison also catches NaN, which compares false and so never reaches lrintf.
    if (!(scaled > -32768.0f)) {
        return -32768;
    }
    if (scaled >= 32767.0f) {
        return 32767;
    }
    return static_cast<int16_t>(std::lrintf(scaled));
}

} // namespace

Channel::Channel(const Format& format)
    : HandleObject(HandleKind::Channel)
    , m_format(format)
    , m_device((format.flags & BASS_STREAM_DECODE) ? BASS_NODEVICE : 0)
{
    // An id must be listed, here or through defineAttribute, before it can be set or slid;
    // setAttribute and slideAttribute answer BASS_ERROR_ILLTYPE for others.
    m_attributes.push_back({BASS_ATTRIB_VOL, 1.0f, {}});
    m_attributes.push_back({BASS_ATTRIB_FREQ, static_cast<float>(format.freq), {}});
}

Channel::~Channel() = default;

HSTREAM Channel::Register(const std::shared_ptr<Channel>& channel)
{
    const DWORD handle = HandleTable::Get().add(channel);
    if (handle == 0) {
        return ErrorCode::fail(BASS_ERROR_NOCHAN, 0u);
    }
    return handle;
}

// The returned pointer keeps the object alive through the caller's work even if another thread
// frees the channel meanwhile, so methods still have to check m_freed.
std::shared_ptr<Channel> Channel::Find(DWORD handle)
{
    auto channel = HandleTable::Get().get<Channel>(handle, HandleKind::Channel);
    if (!channel) {
        ErrorCode::set(BASS_ERROR_HANDLE);
    }
    return channel;
}

void Channel::getInfo(BASS_CHANNELINFO& info) const
{
    info = {};
    info.freq = m_format.freq;
    info.chans = m_format.chans;
    info.flags = m_format.flags;
    info.ctype = m_format.ctype;
    info.origres = isFloat() ? 32 : 16;
}

const char* Channel::getTags(DWORD)
{
    return ErrorCode::fail<const char*>(BASS_ERROR_NOTAVAIL, nullptr);
}

// ---------------------------------------------------------------------------
// The pull gate
// ---------------------------------------------------------------------------

void Channel::enterGate()
{
    // The owning thread passes straight through and adds a level, so a procedure that reads or
    // seeks its own channel does not deadlock. Each enterGate needs one leaveGate on the same
    // thread.
    UniqueLock<Mutex> lock(m_gateMutex);
    const auto me = std::this_thread::get_id();
    while (m_gateDepth != 0 && m_gateOwner != me) {
        m_gateFree.wait(lock);
    }
    m_gateOwner = me;
    ++m_gateDepth;
}

void Channel::leaveGate()
{
    {
        LockGuard<Mutex> lock(m_gateMutex);
        if (m_gateDepth == 0) {
            return;
        }
        // Inner levels only count down: depth 2 becomes 1 and the thread stays the owner.
        if (m_gateDepth > 1) {
            --m_gateDepth;
            return;
        }
    }
    // The last level of this thread. A freed channel is torn down while the
    // gate is still held, so a pull or seek that waits for the gate only
    // gets in afterwards, and finds the channel freed.
    bool tearDown = false;
    {
        LockGuard<Mutex> lock(m_mutex);
        // If another thread's free sets m_freed just after this check, nothing is lost: that
        // thread then waits in enterGate and tears down when it leaves. m_tornDown keeps it to one
        // teardown.
        if (m_freed && !m_tornDown) {
            m_tornDown = true;
            tearDown = true;
        }
    }
    if (tearDown) {
        teardown();
    }
    {
        // The depth stays above 0 until here, so whatever teardown calls on this thread can enter
        // the gate again as an inner level.
        LockGuard<Mutex> lock(m_gateMutex);
        m_gateDepth = 0;
        m_gateOwner = std::thread::id();
    }
    m_gateFree.notify_all();
}

bool Channel::gateHeldByMe() const
{
    LockGuard<Mutex> lock(m_gateMutex);
    return m_gateDepth > 0 && m_gateOwner == std::this_thread::get_id();
}

// Lets the caller hold the gate across several calls, which keeps pulls from other threads out.
// Locks nest, and each needs its own unlock on the same thread.
bool Channel::lock(bool on)
{
    if (on) {
        enterGate();
        LockGuard<Mutex> lock(m_gateMutex);
        ++m_userLocks;
        return ErrorCode::ok(true);
    }
    {
        LockGuard<Mutex> lock(m_gateMutex);
        // User locks are counted apart from the gate depth, so a stray unlock from inside a pull
        // fails here and does not take away the level that the pull itself holds.
        if (m_userLocks == 0 || m_gateOwner != std::this_thread::get_id()) {
            return ErrorCode::fail(BASS_ERROR_ALREADY, false);
        }
        --m_userLocks;
    }
    // Called after the block above has released m_gateMutex, because leaveGate takes that mutex
    // itself.
    leaveGate();
    return ErrorCode::ok(true);
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

Channel::PullResult Channel::pullInternal(float* out, uint32_t frames)
{
    PullResult result;
    uint64_t serial;
    uint32_t wanted = frames;
    std::shared_ptr<const std::vector<std::shared_ptr<Effect>>> effects;
    {
        LockGuard<Mutex> lock(m_mutex);
        if (m_freed) {
            result.failed = true;
            return result;
        }
        if (m_ended) {
            result.ended = true;
            return result;
        }
        // Remembers which positioning this block belongs to. render runs without m_mutex, so the
        // count can be restarted before the block is booked below.
        serial = m_positionSerial;
        if (m_endFrame != 0) {
            // Cuts the block at the set end: with the end at 1000 and the position at 900, a
            // request for 512 frames renders 100. A position already past the end gives 0, which
            // avoids an unsigned wrap.
            const QWORD left = m_endFrame > m_positionFrames ? m_endFrame - m_positionFrames : 0;
            wanted = static_cast<uint32_t>(std::min<QWORD>(wanted, left));
        }
        // Takes a snapshot of the chain. addEffect and removeEffect swap in a new vector and leave
        // the old one untouched, so this block can walk it without the lock, and an effect removed
        // meanwhile may still process this block.
        effects = m_effects;
    }
    bool ended = false;
    uint32_t got = 0;
    if (wanted > 0) {
        got = std::min(render(out, wanted, ended), wanted);
    }
    if (got > 0 && effects) {
        for (const auto& effect : *effects) {
            effect->process(out, got);
        }
    }
    bool endedNow = false;
    {
        LockGuard<Mutex> lock(m_mutex);
        // A reposition while render ran (a user stream revived from another
        // thread, or from inside its own procedure) wins over what the
        // procedure reported: the stream is not ended after a revival.
        if (serial == m_positionSerial) {
            m_positionFrames += got;
            if (m_endFrame != 0 && m_positionFrames >= m_endFrame) {
                ended = true;
            }
            if (ended && !m_ended) {
                m_ended = true;
                endedNow = true;
            }
        }
        result.ended = m_ended;
    }
    result.frames = got;
    // Fired after m_mutex is released, since fireSyncs takes it. m_ended is already set, so later
    // pulls return early and the end is not reported again until setPosition clears it.
    if (endedNow) {
        fireSyncs(BASS_SYNC_END, 0);
    }
    return result;
}

// Unlike getData, this sets no error code; the caller reads failed, ended and the frame count from
// the result. The count can be above 0 on the very pull that reports the end.
Channel::PullResult Channel::pull(float* out, uint32_t frames)
{
    enterGate();
    PullResult result = pullInternal(out, frames);
    leaveGate();
    return result;
}

DWORD Channel::getData(void* buffer, DWORD length)
{
    // A playing (non-decode) channel is pulled by its output: reading it
    // must not take away what the output plays, so such a channel answers
    // every request itself.
    if ((length & kSpecialDataBit) || !isDecode()) {
        return getSpecialData(buffer, length);
    }
    if (buffer == nullptr && (length & kLengthMask) != 0) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0xFFFFFFFFu);
    }
    const bool floatOut = (length & BASS_DATA_FLOAT) || isFloat();
    const DWORD sampleBytes = floatOut ? 4 : 2;
    const DWORD frameBytes = m_format.chans * sampleBytes;
    // An incomplete frame at the end of the request is dropped: for 16-bit stereo, frameBytes is
    // 4, so a length of 1023 gives 255 frames and 1020 bytes.
    const uint32_t frames = (length & kLengthMask) / frameBytes;

    enterGate();
    PullResult result;
    // Rendering straight into the caller's memory needs float output and an address aligned for
    // float. Otherwise the samples go through m_scratch and are copied bytewise, which works at
    // any address.
    const bool direct = floatOut && (reinterpret_cast<uintptr_t>(buffer) % alignof(float)) == 0;
    if (direct) {
        result = pullInternal(static_cast<float*>(buffer), frames);
    } else {
        const size_t samples = static_cast<size_t>(frames) * m_format.chans;
        // The scratch buffer only grows, so steady reads stop allocating. It is used with the gate
        // held, which keeps other threads' reads out of it.
        if (m_scratch.size() < samples) {
            m_scratch.resize(samples);
        }
        result = pullInternal(m_scratch.data(), frames);
        const size_t written = static_cast<size_t>(result.frames) * m_format.chans;
        if (floatOut) {
            std::memcpy(buffer, m_scratch.data(), written * sizeof(float));
        } else {
            auto* bytes = static_cast<unsigned char*>(buffer);
            for (size_t i = 0; i < written; ++i) {
                const int16_t value = toInt16(m_scratch[i]);
                std::memcpy(bytes + i * 2, &value, 2);
            }
        }
    }
    leaveGate();
    if (result.failed) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, 0xFFFFFFFFu);
    }
    // Data comes before the end: a last block of 100 frames is returned as a normal read, and only
    // the next read, with 0 frames, fails with BASS_ERROR_ENDED.
    if (result.frames == 0 && result.ended) {
        return ErrorCode::fail(BASS_ERROR_ENDED, 0xFFFFFFFFu);
    }
    return ErrorCode::ok(result.frames * frameBytes);
}

DWORD Channel::getSpecialData(void*, DWORD)
{
    return ErrorCode::fail(BASS_ERROR_NOTAVAIL, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

QWORD Channel::getLength(DWORD)
{
    return ErrorCode::fail(BASS_ERROR_NOTAVAIL, kFailed);
}

QWORD Channel::getPosition(DWORD mode)
{
    if ((mode & ~BASS_POS_INEXACT) != BASS_POS_BYTE) {
        return ErrorCode::fail(BASS_ERROR_NOTAVAIL, kFailed);
    }
    LockGuard<Mutex> lock(m_mutex);
    // The position is counted in rendered frames and turned into bytes only here, so it is always
    // a whole number of frames.
    return ErrorCode::ok(m_positionFrames * bytesPerFrame());
}

QWORD Channel::renderedFrames() const
{
    LockGuard<Mutex> lock(m_mutex);
    return m_positionFrames;
}

bool Channel::seek(QWORD&, DWORD)
{
    return ErrorCode::fail(BASS_ERROR_NOTAVAIL, false);
}

bool Channel::setPosition(QWORD pos, DWORD mode)
{
    if (isFreed()) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    // Rounds down to a whole frame: with 4-byte frames, byte 10 becomes frame 2.
    QWORD frame = pos / bytesPerFrame();
    if (mode & BASS_POS_END) {
        LockGuard<Mutex> lock(m_mutex);
        // 0 clears it. At or past the new end, the next pull reports the end.
        m_endFrame = frame;
        return ErrorCode::ok(true);
    }
    const bool gate = seekNeedsGate();
    if (gate) {
        enterGate();
        // Checked again because free may have finished while this thread waited for the gate, and
        // seek must not run after teardown.
        if (isFreed()) {
            leaveGate();
            return ErrorCode::fail(BASS_ERROR_HANDLE, false);
        }
    }
    // seek takes the frame by reference, so it can put back the frame it really reached; that
    // value becomes the new position.
    const bool ok = seek(frame, mode & ~BASS_POS_END);
    if (ok) {
        {
            LockGuard<Mutex> lock(m_mutex);
            m_positionFrames = frame;
            m_ended = false;
            // Tells a pull that is still rendering that its block belongs to the old position, so
            // it adds no frames and reports no end.
            ++m_positionSerial;
        }
        onRepositioned();
    }
    if (gate) {
        leaveGate();
    }
    if (ok) {
        // Cleared last, because the hook and a teardown in leaveGate run in between. After a
        // failed seek the code is not touched here.
        ErrorCode::set(0);
    }
    return ok;
}

// Renumbers the position without calling seek. The new serial makes a pull in progress leave its
// own frames out, so the count starts at exactly this frame.
void Channel::restartPositionCount(QWORD frame)
{
    LockGuard<Mutex> lock(m_mutex);
    m_positionFrames = frame;
    ++m_positionSerial;
}

void Channel::uncountFrames(QWORD frames)
{
    LockGuard<Mutex> lock(m_mutex);
    // Stops at 0 because the count is unsigned: taking 50 frames from a position of 30 leaves 0.
    // The serial stays, so a pull in progress still adds its frames.
    m_positionFrames -= std::min(frames, m_positionFrames);
}

uint64_t Channel::positionSerial() const
{
    LockGuard<Mutex> lock(m_mutex);
    return m_positionSerial;
}

bool Channel::hasEnded() const
{
    LockGuard<Mutex> lock(m_mutex);
    return m_ended;
}

DWORD Channel::isActive()
{
    LockGuard<Mutex> lock(m_mutex);
    if (m_ended) {
        return BASS_ACTIVE_STOPPED;
    }
    // A reached end wins over the override. A negative override means none is set, and the channel
    // then counts as playing.
    return m_activeOverride >= 0 ? static_cast<DWORD>(m_activeOverride) : BASS_ACTIVE_PLAYING;
}

void Channel::setActiveOverride(int state)
{
    LockGuard<Mutex> lock(m_mutex);
    m_activeOverride = state;
}

// ---------------------------------------------------------------------------
// Attributes and slides
// ---------------------------------------------------------------------------

void Channel::defineAttribute(DWORD attrib, float initial)
{
    LockGuard<Mutex> lock(m_mutex);
    if (Attribute* existing = findAttributeLocked(attrib)) {
        existing->value = initial;
        return;
    }
    m_attributes.push_back({attrib, initial, {}});
}

// Needs m_mutex held by the caller. The pointer must not be used after the lock is released, since
// defineAttribute can add entries to the list.
Channel::Attribute* Channel::findAttributeLocked(DWORD attrib)
{
    m_mutex.assertHeld();
    for (auto& attribute : m_attributes) {
        if (attribute.id == attrib) {
            return &attribute;
        }
    }
    return nullptr;
}

bool Channel::readAttribute(DWORD, float&)
{
    return false;
}

void Channel::onAttributeChanged(DWORD, float) { }

float Channel::slideValue(const Slide& slide, std::chrono::steady_clock::time_point now)
{
    if (now >= slide.end) {
        return slide.to;
    }
    const double total = std::chrono::duration<double>(slide.end - slide.start).count();
    const double done = std::chrono::duration<double>(now - slide.start).count();
    // A time before the start is held at 0, which gives the start value; a slide without length
    // counts as complete.
    const double p = total > 0.0 ? std::clamp(done / total, 0.0, 1.0) : 1.0;
    if (!slide.log) {
        return static_cast<float>(slide.from + (slide.to - slide.from) * p);
    }
    const double a = std::max(std::fabs(slide.from), kLogFloor);
    const double b = std::max(std::fabs(slide.to), kLogFloor);
    // Equal times give equal ratios: from 1.0 to 0.01 the value halfway is 0.1, where a linear
    // slide would give 0.505. The floor keeps both ends above 0, as a ratio with 0 has no use
    // here.
    const double v = a * std::pow(b / a, p);
    // Below the floor a logarithmic slide is silence.
    return v <= kLogFloor * 1.0001 ? (p < 0.5 ? slide.from : slide.to) : static_cast<float>(v);
}

bool Channel::getAttribute(DWORD attrib, float& value)
{
    // readAttribute gets the first say and may answer for values that are not kept in the list. It
    // is called before m_mutex is taken.
    if (readAttribute(attrib, value)) {
        return ErrorCode::ok(true);
    }
    LockGuard<Mutex> lock(m_mutex);
    const Attribute* attribute = findAttributeLocked(attrib);
    if (!attribute) {
        return ErrorCode::fail(BASS_ERROR_ILLTYPE, false);
    }
    value = attribute->slide.active ? slideValue(attribute->slide, std::chrono::steady_clock::now())
                                    : attribute->value;
    return ErrorCode::ok(true);
}

// The value for the moment being rendered, where getAttribute answers for the wall clock. An
// unknown id gives the fallback and sets no error.
float Channel::attributeNow(DWORD attrib, float fallback)
{
    const auto moment = RenderClock::Now();
    LockGuard<Mutex> lock(m_mutex);
    Attribute* attribute = findAttributeLocked(attrib);
    if (!attribute) {
        return fallback;
    }
    Slide& slide = attribute->slide;
    // A kept slide has been finished by finishDueSlides, but a render working on another time may
    // not have reached its end yet and still follows its course.
    if (!slide.active && !slide.kept) {
        return attribute->value;
    }
    if (!RenderClock::RunsAhead()) {
        // A render that lags behind the clock still reads a slide that ended
        // meanwhile along its course; the value is the slide's end value.
        return moment < slide.end ? slideValue(slide, moment) : attribute->value;
    }
    // A render ahead of the clock: the first block that reads the slide
    // starts its course where the block begins, later ones go on by the time
    // they stand for, never back.
    if (!slide.rendered) {
        slide.rendered = true;
        // Example: a slide starts at 10.00 s and the first block that reads it begins at 10.08 s,
        // so the offset is 0.08 s. A moment of 10.09 s then reads the slide at 10.01 s, and its
        // first part is not skipped.
        slide.renderOffset = RenderClock::BlockStart() - slide.start;
        slide.lastRendered = slide.start;
    }
    slide.lastRendered = std::max(slide.lastRendered, moment - slide.renderOffset);
    return slide.lastRendered < slide.end ? slideValue(slide, slide.lastRendered) : attribute->value;
}

bool Channel::setAttribute(DWORD attrib, float value)
{
    if (std::isnan(value)) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    }
    bool endedSlide = false;
    {
        LockGuard<Mutex> lock(m_mutex);
        Attribute* attribute = findAttributeLocked(attrib);
        if (!attribute) {
            return ErrorCode::fail(BASS_ERROR_ILLTYPE, false);
        }
        // Setting a value cuts a running slide short. Its SLIDE sync still fires below, so whoever
        // waits for the slide to end is told. Clearing kept stops attributeNow from following the
        // old course.
        endedSlide = attribute->slide.active;
        attribute->slide.active = false;
        attribute->slide.kept = false;
        attribute->value = value;
    }
    onAttributeChanged(attrib, value);
    if (endedSlide) {
        fireSyncs(BASS_SYNC_SLIDE, attrib);
    }
    return ErrorCode::ok(true);
}

bool Channel::slideAttribute(DWORD attribWithFlags, float value, DWORD ms)
{
    const DWORD attrib = attribWithFlags & ~static_cast<DWORD>(BASS_SLIDE_LOG);
    const bool log = (attribWithFlags & BASS_SLIDE_LOG) != 0;
    if (std::isnan(value)) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    }
    if (isFreed()) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    const auto now = std::chrono::steady_clock::now();
    bool replaced = false;
    bool immediate = ms == 0;
    {
        LockGuard<Mutex> lock(m_mutex);
        Attribute* attribute = findAttributeLocked(attrib);
        if (!attribute) {
            return ErrorCode::fail(BASS_ERROR_ILLTYPE, false);
        }
        // A slide replaced while a render ahead of the clock reads it goes
        // on from what was last rendered of it.
        const Slide& previous = attribute->slide;
        // Must be worked out before the slide's fields are overwritten, since previous refers to
        // the same object. A linear slide from 0 to 1 over 1000 ms that is replaced after 400 ms
        // continues from 0.4, without a jump.
        const float current = !previous.active ? attribute->value
            : previous.rendered                ? slideValue(previous, previous.lastRendered)
                                               : slideValue(previous, now);
        replaced = attribute->slide.active;
        attribute->value = current;
        attribute->slide.active = false;
        attribute->slide.kept = false;
        if (immediate) {
            attribute->value = value;
        } else {
            Slide& slide = attribute->slide;
            slide.active = true;
            slide.log = log;
            slide.from = current;
            slide.to = value;
            slide.start = now;
            slide.end = now + std::chrono::milliseconds(ms);
            slide.rendered = false;
            // The final value, for readers that do not look at the slide.
            attribute->value = value;
        }
    }
    if (replaced) {
        fireSyncs(BASS_SYNC_SLIDE, attrib);
    }
    if (immediate) {
        onAttributeChanged(attrib, value);
        fireSyncs(BASS_SYNC_SLIDE, attrib);
    } else {
        // Due at the same time as slide.end. onAttributeChanged and this slide's SLIDE sync wait
        // until finishDueSlides runs, unless another call replaces the slide first.
        SlideTimer::Get().schedule(
            std::static_pointer_cast<Channel>(shared_from_this()), now + std::chrono::milliseconds(ms));
    }
    return ErrorCode::ok(true);
}

bool Channel::isSliding(DWORD attrib)
{
    LockGuard<Mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& attribute : m_attributes) {
        // An id of 0 asks about all attributes. A slide whose time is up counts as over even if
        // finishDueSlides has not handled it yet.
        if ((attrib == 0 || attribute.id == attrib) && attribute.slide.active && attribute.slide.end > now) {
            return true;
        }
    }
    return false;
}

// Runs on the "Audio Slides" thread.
std::chrono::steady_clock::time_point Channel::finishDueSlides(std::chrono::steady_clock::time_point now)
{
    std::vector<DWORD> finished;
    auto next = std::chrono::steady_clock::time_point::max();
    {
        LockGuard<Mutex> lock(m_mutex);
        if (m_freed) {
            // The result is the earliest end still to come; time_point::max() means that nothing
            // is left to wait for, as for a freed channel.
            return next;
        }
        for (auto& attribute : m_attributes) {
            if (!attribute.slide.active) {
                continue;
            }
            if (attribute.slide.end <= now) {
                attribute.slide.active = false;
                attribute.slide.kept = true;
                attribute.value = attribute.slide.to;
                finished.push_back(attribute.id);
            } else {
                next = std::min(next, attribute.slide.end);
            }
        }
    }
    for (DWORD attrib : finished) {
        // The value is read again because the lock was released: a setAttribute that came in
        // between is passed on, not overwritten by the slide's old target.
        onAttributeChanged(attrib, attributeNow(attrib, 0.0f));
        fireSyncs(BASS_SYNC_SLIDE, attrib);
    }
    return next;
}

// ---------------------------------------------------------------------------
// Device
// ---------------------------------------------------------------------------

bool Channel::setDevice(DWORD device)
{
    LockGuard<Mutex> lock(m_mutex);
    m_device = device;
    return ErrorCode::ok(true);
}

DWORD Channel::device() const
{
    LockGuard<Mutex> lock(m_mutex);
    return m_device;
}

// ---------------------------------------------------------------------------
// Effects
// ---------------------------------------------------------------------------

HFX Channel::addEffect(DWORD type, int priority)
{
    auto effect = Effect::Create(type, priority, m_format.freq, m_format.chans);
    if (!effect) {
        return ErrorCode::fail(BASS_ERROR_ILLTYPE, 0u);
    }
    effect->setOwner(std::static_pointer_cast<Channel>(shared_from_this()));
    const DWORD handle = HandleTable::Get().add(effect);
    if (handle == 0) {
        return ErrorCode::fail(BASS_ERROR_NOCHAN, 0u);
    }
    {
        LockGuard<Mutex> lock(m_mutex);
        if (!m_freed) {
            // Works on a copy, because a pull may be walking the current chain without the lock.
            auto chain = m_effects ? std::make_shared<std::vector<std::shared_ptr<Effect>>>(*m_effects)
                                   : std::make_shared<std::vector<std::shared_ptr<Effect>>>();
            // Higher priority first; equal priorities keep the order they were set in.
            auto at = std::find_if(chain->begin(), chain->end(),
                [&](const std::shared_ptr<Effect>& other) { return other->priority() < priority; });
            // Placed before the first effect of lower priority: adding a 3 to 5, 3, 1 gives 5, 3,
            // 3, 1 with the new one second among equals.
            chain->insert(at, effect);
            m_effects = std::move(chain);
            return ErrorCode::ok(handle);
        }
    }
    // The channel was freed after the handle was made. teardown may already have emptied the
    // chain, so the handle has to be withdrawn here.
    HandleTable::Get().remove(handle, HandleKind::Effect);
    return ErrorCode::fail(BASS_ERROR_HANDLE, 0u);
}

bool Channel::removeEffect(HFX fx)
{
    auto effect = HandleTable::Get().get<Effect>(fx, HandleKind::Effect);
    // The owner check refuses a valid effect handle that belongs to another channel.
    if (!effect || effect->owner().lock().get() != this) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    {
        LockGuard<Mutex> lock(m_mutex);
        if (m_effects) {
            auto chain = std::make_shared<std::vector<std::shared_ptr<Effect>>>(*m_effects);
            chain->erase(std::remove(chain->begin(), chain->end(), effect), chain->end());
            m_effects = std::move(chain);
        }
    }
    HandleTable::Get().remove(fx, HandleKind::Effect);
    return ErrorCode::ok(true);
}

// ---------------------------------------------------------------------------
// Syncs
// ---------------------------------------------------------------------------

HSYNC Channel::addSync(DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    if (proc == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0u);
    }
    // The two flags are split off so that the type can be compared directly in fireSyncs. ONETIME
    // is kept in the sync; MIXTIME is accepted but not stored.
    const DWORD base = type & ~static_cast<DWORD>(BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME);
    switch (base) {
    case BASS_SYNC_END:
    case BASS_SYNC_SLIDE:
    case BASS_SYNC_STALL:
    case BASS_SYNC_FREE:
    case BASS_SYNC_DEV_FAIL:
        break;
    default:
        return ErrorCode::fail(BASS_ERROR_ILLTYPE, 0u);
    }
    auto sync = std::make_shared<Sync>();
    sync->type = base;
    sync->oneTime = (type & BASS_SYNC_ONETIME) != 0;
    sync->param = param;
    sync->proc = proc;
    sync->user = user;
    const DWORD handle = HandleTable::Get().add(sync);
    if (handle == 0) {
        return ErrorCode::fail(BASS_ERROR_NOCHAN, 0u);
    }
    {
        LockGuard<Mutex> lock(m_mutex);
        if (!m_freed) {
            m_syncs.push_back(sync);
            return ErrorCode::ok(handle);
        }
    }
    HandleTable::Get().remove(handle, HandleKind::Sync);
    return ErrorCode::fail(BASS_ERROR_HANDLE, 0u);
}

bool Channel::removeSync(HSYNC handle)
{
    auto sync = HandleTable::Get().get<Sync>(handle, HandleKind::Sync);
    UniqueLock<Mutex> lock(m_mutex);
    // Searching this channel's own list means that a handle of another channel's sync is refused.
    auto it = sync ? std::find(m_syncs.begin(), m_syncs.end(), sync) : m_syncs.end();
    if (it == m_syncs.end()) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    m_syncs.erase(it);
    sync->removed = true;
    // Once this returns the procedure is not running and never runs again
    // (unless this is the procedure itself removing its own sync).
    while (sync->inFlight != 0 && sync->firingThread != std::this_thread::get_id()) {
        // Waiting releases m_mutex, which fireSyncs needs to count inFlight down.
        m_syncDone.wait(lock);
    }
    lock.unlock();
    HandleTable::Get().remove(handle, HandleKind::Sync);
    return ErrorCode::ok(true);
}

void Channel::fireSyncs(DWORD type, DWORD data)
{
    std::vector<std::shared_ptr<Sync>> matching;
    {
        LockGuard<Mutex> lock(m_mutex);
        for (auto it = m_syncs.begin(); it != m_syncs.end();) {
            if ((*it)->type != type) {
                ++it;
                continue;
            }
            // Matches are collected first and called later without m_mutex, so a procedure may add
            // or remove syncs without disturbing this loop. The shared pointers keep them alive
            // until then.
            matching.push_back(*it);
            if ((*it)->oneTime) {
                (*it)->removed = true;
                // Taken out of the list under the lock, so two threads firing the same type cannot
                // both run a one-time sync.
                it = m_syncs.erase(it);
            } else {
                ++it;
            }
        }
    }
    const DWORD channel = handle();
    for (const auto& sync : matching) {
        {
            LockGuard<Mutex> lock(m_mutex);
            // A one-time sync was taken out above and still fires; any other
            // removed since then does not.
            if (sync->removed && !sync->oneTime) {
                continue;
            }
            ++sync->inFlight;
            sync->firingThread = std::this_thread::get_id();
        }
        // The procedure may make library calls of its own; restoring the code keeps them from
        // changing the error that the firing call reports.
        const int savedError = ErrorCode::get();
        sync->proc(sync->handle(), channel, data, sync->user);
        ErrorCode::set(savedError);
        {
            LockGuard<Mutex> lock(m_mutex);
            --sync->inFlight;
            if (sync->inFlight == 0) {
                sync->firingThread = std::thread::id();
            }
        }
        m_syncDone.notify_all();
        if (sync->oneTime) {
            HandleTable::Get().remove(sync->handle(), HandleKind::Sync);
        }
    }
}

// ---------------------------------------------------------------------------
// Free
// ---------------------------------------------------------------------------

bool Channel::isFreed() const
{
    LockGuard<Mutex> lock(m_mutex);
    return m_freed;
}

bool Channel::free()
{
    // Only one caller gets the handle out of the table: that one frees.
    auto self = HandleTable::Get().remove(handle(), HandleKind::Channel);
    if (!self) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    {
        LockGuard<Mutex> lock(m_mutex);
        // Set before waiting for the gate, so pulls that start from now on return as failed.
        m_freed = true;
    }
    // Inside this channel's own pull the free completes when the outermost
    // pull leaves the gate; otherwise wait for a pull in flight, and the last
    // one out of the gate tears down.
    if (!gateHeldByMe()) {
        enterGate();
        leaveGate();
    }
    return ErrorCode::ok(true);
}

// Runs on the last thread to leave the gate of the freed channel, which
// still holds the gate.
void Channel::teardown()
{
    const int savedError = ErrorCode::get();
    // The hook runs first, while effects and syncs are still in place.
    onFree();
    std::shared_ptr<const std::vector<std::shared_ptr<Effect>>> effects;
    {
        LockGuard<Mutex> lock(m_mutex);
        effects = std::move(m_effects);
    }
    if (effects) {
        for (const auto& effect : *effects) {
            // Effect handles end with the channel, so callers need not remove each one.
            HandleTable::Get().remove(effect->handle(), HandleKind::Effect);
        }
    }
    // Must come before the list is emptied below, or no FREE sync would be found. Sync handles are
    // still registered while the procedures run.
    fireSyncs(BASS_SYNC_FREE, 0);
    std::vector<std::shared_ptr<Sync>> syncs;
    {
        LockGuard<Mutex> lock(m_mutex);
        syncs.swap(m_syncs);
    }
    for (const auto& sync : syncs) {
        HandleTable::Get().remove(sync->handle(), HandleKind::Sync);
    }
    ErrorCode::set(savedError);
}
