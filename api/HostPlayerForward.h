#pragma once

#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "player/AudioPlayer.h"

// Exports that hand one value to one setter of the player, which owns what
// it means. Each runs guarded; the checked forms refuse what the engine
// cannot compute with before the player is reached (and so before it is made).

template <typename Member, typename Value> void ForwardToPlayer(const char* name, Member member, Value value)
{
    GuardedExport(name, [&] { (AudioPlayer::Get().*member)(value); });
}

template <typename Member> void ForwardFiniteToPlayer(const char* name, Member member, float value)
{
    GuardedExport(name, [&] {
        if (RequireFinite(name, value)) {
            (AudioPlayer::Get().*member)(value);
        }
    });
}

template <typename Member> void ForwardNonNegativeToPlayer(const char* name, Member member, int value)
{
    GuardedExport(name, [&] {
        if (RequireNonNegative(name, value)) {
            (AudioPlayer::Get().*member)(value);
        }
    });
}
