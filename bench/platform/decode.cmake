# bench_audio: FLAC decoding through the audio layer against a plain
# libavcodec loop over the same file, in the same run.
tavrin_benchmark(bench_audio
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DecodeBenchmark.cpp
    DEPENDS tavrin_audio tavrin_test_audio tavrin_lib_ffmpeg)
