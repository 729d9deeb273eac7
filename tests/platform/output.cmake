# Tests of the mixer, spectrum and device 0 (test_mixer, also run under
# ThreadSanitizer) and of the sound-server output, device facts and the network
# path monitor (test_output, against a private PulseAudio server).
tavrin_test(test_mixer
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/MixerStreamTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MixerHandOverTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/OutputNoSoundTest.cpp
    DEPENDS tavrin_audio
    LABELS tsan)

tavrin_test(test_output
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/OutputPulseTest.cpp
    DEPENDS tavrin_audio tavrin_test_pulse)
