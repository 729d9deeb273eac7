# Tests of the play-queue window and pre-caching, against the loopback server.
tavrin_test(test_playqueue
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PlayQueueTest.cpp
    DEPENDS tavrin_playqueue tavrin_test_http
    LABELS tsan)
