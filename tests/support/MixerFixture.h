#pragma once

#include "core/Settings.h"
#include "platform/audio/bass.h"
#include "player/AudioDeviceManager.h"
#include "player/Mixer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

// Fresh settings, a device manager on them and the mixer, made by makeMixer
// in a test's SetUp. TearDown lets the mixer go, then frees the output and
// the device manager.
class MixerFixture : public ::testing::Test {
protected:
    void makeMixer(SYNCPROC* deviceFailureProc = nullptr, void* user = nullptr)
    {
        m_settings = std::make_shared<Settings>();
        m_manager = std::make_shared<AudioDeviceManager>(m_settings);
        m_mixer = std::make_shared<Mixer>(m_manager, m_settings, deviceFailureProc, user);
    }

    void TearDown() override { releaseMixer(); }

    // The mixer goes first, then the test's own `sources`, the output and the
    // device manager.
    void releaseMixer(std::initializer_list<HSTREAM> sources = {})
    {
        m_mixer.reset();
        for (const HSTREAM source : sources)
            BASS_StreamFree(source);
        BASS_Free();
        m_manager.reset();
    }

    std::shared_ptr<Settings> m_settings;
    std::shared_ptr<AudioDeviceManager> m_manager;
    std::shared_ptr<Mixer> m_mixer;
};
