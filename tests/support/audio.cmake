# Media fixtures for the audio tests, generated at test time with Debian's
# encoders (sox, flac, lame, ffmpeg, mpcenc, opusenc).
tavrin_library(tavrin_test_audio
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioFixtures.cpp
    PUBLIC tavrin_test_files
    PRIVATE Threads::Threads)
