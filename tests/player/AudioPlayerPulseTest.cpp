#include "platform/audio/bass.h"
#include "player/AudioPlayer.h"
#include "tests/player/PlayerTestSupport.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Against a private sound server: the player lists the devices it finds and
// still opens none of them until there is something to play.
TEST(PlayerConstructionWithServer, LogsTheDeviceListAndOpensNoDevice)
{
    ScopedLogCapture log;
    PulseFixture server;
    ASSERT_TRUE(server.start({"test_sink", "second"})) << "pulseaudio did not start";
    setenv("XDG_CACHE_HOME", server.folder().c_str(), 1);

    AudioPlayer::Get();
    EXPECT_TRUE(LogCapture::Contains("BASS: Device 1: "));
    EXPECT_TRUE(LogCapture::Contains("BASS: Device 2: test_sink - "));
    EXPECT_TRUE(LogCapture::Contains("BASS: Device 3: second - "));
    EXPECT_EQ(BASS_GetDevice(), DWORD(-1));
    BASS_Free();
}

} // namespace
