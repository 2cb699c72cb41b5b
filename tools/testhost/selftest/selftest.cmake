# Self-tests of the test host (included at the end of the top directory).  GoogleTest's imported
# targets are seen only where it was found, so find it here as well.
find_package(GTest REQUIRED)

# A fake add-in with the host interface, and one that lacks two of the four exports.
add_library(qv_fake_addin MODULE ${CMAKE_CURRENT_LIST_DIR}/FakeAddIn.cpp)
add_library(qv_fake_addin_partial MODULE ${CMAKE_CURRENT_LIST_DIR}/FakeAddIn.cpp)
target_compile_definitions(qv_fake_addin_partial PRIVATE FAKE_WITHOUT_DESTROY)
foreach(fake qv_fake_addin qv_fake_addin_partial)
  target_include_directories(${fake} PRIVATE ${PROJECT_SOURCE_DIR}/common)
  set_target_properties(${fake} PROPERTIES PREFIX "")
endforeach()

qv_add_gtest(qv_testhost_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestHostTest.cpp LIBS qv_testhost)
target_compile_definitions(qv_testhost_tests PRIVATE
  QV_FAKE_ADDIN="$<TARGET_FILE:qv_fake_addin>"
  QV_FAKE_ADDIN_PARTIAL="$<TARGET_FILE:qv_fake_addin_partial>"
  QVHOST_PATH="$<TARGET_FILE:qvhost>")
add_dependencies(qv_testhost_tests qv_fake_addin qv_fake_addin_partial qvhost)
