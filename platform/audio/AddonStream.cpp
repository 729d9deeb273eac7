/*
 * Connects a stream to the add-on that made it: length, seeking and attributes are forwarded to
 * the add-on's channel functions, each of which may be missing. Calls into the add-on's instance
 * must not overlap its teardown, so getLength and readAttribute enter the gate through enterLive
 * first. The creation lock is tracked by a flag so that it is released once, whether by the add-on
 * or by endCreation.
 */
#include "platform/audio/AddonStream.h"

#include "platform/audio/AudioFile.h"
#include "platform/audio/ErrorCode.h"

#include <limits>

namespace {
constexpr QWORD kFailed = std::numeric_limits<QWORD>::max();
}

// `inst` serves twice: as the user pointer of the stream procedure in UserStream and as the
// instance passed to the channel functions.
AddonStream::AddonStream(const Format& format, STREAMPROC* proc, void* inst,
    const ADDON_CHANNEL_FUNCTIONS* functions, HPLUGIN plugin)
    : UserStream(format, proc, inst)
    , m_inst(inst)
    , m_functions(functions)
    , m_plugin(plugin)
{
}

void AddonStream::attachFile(std::unique_ptr<AudioFile> file)
{
    m_file = std::move(file);
}

void AddonStream::lockForCreation()
{
    Channel::lock(true);
    m_creationLocked = true;
}

void AddonStream::endCreation()
{
    if (m_creationLocked) {
        m_creationLocked = false;
        Channel::lock(false);
    }
}

bool AddonStream::lock(bool on)
{
    // The add-on unlocked its new stream itself. Clearing the flag keeps endCreation from
    // unlocking a second time; the gate check keeps a thread that does not hold the lock from
    // clearing it.
    if (!on && m_creationLocked && gateHeldByMe()) {
        m_creationLocked = false;
    }
    return Channel::lock(on);
}

void AddonStream::getInfo(BASS_CHANNELINFO& info) const
{
    Channel::getInfo(info);
    info.ctype = ctype(); // what the add-on said at creation
    info.plugin = m_plugin;
}

bool AddonStream::enterLive()
{
    // The freed test comes after entering, since a teardown could otherwise run between the test
    // and the call. On true the caller must call leaveGate.
    enterGate();
    if (isFreed()) {
        leaveGate();
        return false;
    }
    return true;
}

QWORD AddonStream::getLength(DWORD mode)
{
    if (!m_functions || !m_functions->GetLength) {
        return ErrorCode::fail(BASS_ERROR_NOTAVAIL, kFailed);
    }
    // The add-on's instance lives until the teardown, which holds the gate.
    if (!enterLive()) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, kFailed);
    }
    // Cleared first, so that a code found after a failure is known to come from the add-on; a
    // general one is filled in only if it gave none.
    ErrorCode::set(0);
    const QWORD length = m_functions->GetLength(m_inst, mode);
    if (length == kFailed && ErrorCode::get() == 0) {
        ErrorCode::set(BASS_ERROR_NOTAVAIL);
    }
    leaveGate();
    return length;
}

bool AddonStream::seek(QWORD& frame, DWORD mode)
{
    // Takes no gate itself, unlike getLength: seekNeedsGate() asks for it to be held around this
    // call.
    if (!m_functions || !m_functions->SetPosition) {
        return ErrorCode::fail(BASS_ERROR_NOTAVAIL, false);
    }
    const QWORD bytes = frame * bytesPerFrame();
    ErrorCode::set(0);
    if (m_functions->CanSetPosition && !m_functions->CanSetPosition(m_inst, bytes, mode)) {
        if (ErrorCode::get() == 0) {
            ErrorCode::set(BASS_ERROR_POSITION);
        }
        return false;
    }
    const QWORD landed = m_functions->SetPosition(m_inst, bytes, mode);
    if (landed == kFailed) {
        if (ErrorCode::get() == 0) {
            ErrorCode::set(BASS_ERROR_POSITION);
        }
        return false;
    }
    // With this flag the add-on's answer, converted back to frames, replaces the requested
    // position; without it `frame` stays as asked.
    if (m_functions->flags & ADDON_OWNPOS) {
        frame = landed / bytesPerFrame();
    }
    return true;
}

bool AddonStream::readAttribute(DWORD attrib, float& value)
{
    if (!m_functions || !m_functions->Attribute) {
        return false;
    }
    if (!enterLive()) {
        return false;
    }
    // A declined attribute is no error for the caller, so whatever code the add-on sets is undone.
    const int savedError = ErrorCode::get();
    const bool answered = m_functions->Attribute(m_inst, attrib, &value, 0) != FALSE;
    ErrorCode::set(savedError);
    leaveGate();
    return answered;
}

void AddonStream::onFree()
{
    // The instance goes before the file, because it may still hold the file pointer it was created
    // with.
    if (!m_instanceFreed && m_functions && m_functions->Free) {
        m_instanceFreed = true;
        m_functions->Free(m_inst);
    }
    m_file.reset();
}
