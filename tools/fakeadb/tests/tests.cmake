# Tests of the stand-in bridge program (included at the end of the top directory).
# GoogleTest's imported targets are seen only where it was found, so find it here as well.
find_package(GTest REQUIRED)
qv_add_gtest(qv_fakeadb_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/FakeAdbTest.cpp)
target_compile_definitions(qv_fakeadb_tests PRIVATE QVADB_FAKE_PATH="$<TARGET_FILE:qvadb_fake>")
add_dependencies(qv_fakeadb_tests qvadb_fake)
