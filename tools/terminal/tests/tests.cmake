# Tests of the terminal simulator, from a raw client socket (included at the end of the top directory).
# GoogleTest's imported targets are seen only where it was found, so find it here as well.
find_package(GTest REQUIRED)
qv_add_gtest(qv_termsim_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TerminalSimTest.cpp LIBS qv_termsim)
target_compile_definitions(qv_termsim_tests PRIVATE QVTERMINAL_PATH="$<TARGET_FILE:qvterminal>")
add_dependencies(qv_termsim_tests qvterminal)
