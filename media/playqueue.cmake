# tavrin_playqueue: the play-queue window and pre-caching, above the cache.
tavrin_library(tavrin_playqueue
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PlayQueue.cpp
    PUBLIC tavrin_cache tavrin_core
    PRIVATE tavrin_media tavrin_network)
