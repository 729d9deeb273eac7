# bench_mixer: the cost of mixing in a decode-only mixer, as a multiple of real time.
tavrin_benchmark(bench_mixer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MixerBenchmark.cpp
    DEPENDS tavrin_audio)
