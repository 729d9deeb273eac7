# The mixer, spectrum data, output devices, the sound-server device provider
# and the network path monitor: sources of tavrin_audio beside the channel core.
set(TAVRIN_AUDIO_OUTPUT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FftSpectrum.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Resampler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NoSoundSink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PulseSink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OutputStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OutputDevice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OutputFunctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MixerStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MixerFunctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceProvider.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkPathMonitor.cpp
)
# The mixer's header holds its resampler (a soxr handle) and its spectrum
# (kissfft state), so whoever includes it needs both; channels hold core's
# mutexes.
set(TAVRIN_AUDIO_PUBLIC_DEPENDS tavrin_core tavrin_lib_soxr PkgConfig::KISSFFT)
set(TAVRIN_AUDIO_OUTPUT_DEPENDS
    tavrin_lib_pulse
    tavrin_lib_gio
    tavrin_core
)
