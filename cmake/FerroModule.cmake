# ferro_module(NAME fd_x DEPS ...): a static library of every .cpp in the calling folder.
function(ferro_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_x IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_x})
  endforeach()
  if(NOT _srcs)
    # A folder without sources yet still gives a linkable target.
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${M_NAME} STATIC ${_srcs})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/code)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  target_compile_definitions(${M_NAME} PUBLIC FERRODISK_VERSION="${PROJECT_VERSION}")
endfunction()

# ferro_tests(NAME test_x DEPS ...): one GoogleTest executable of every .cpp in the calling folder.
function(ferro_tests)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${_srcs})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} fd_testsupport GTest::gtest_main GTest::gmock)
  # Paths every test may need; set as properties one by one (a list value would be split).
  target_compile_definitions(${T_NAME} PRIVATE
    FERRODISK_TEST_BIN="$<TARGET_FILE:ferrodisk>"
    FERRODISK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FERRODISK_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}")
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props}
    ENVIRONMENT "FERRODISK_BIN=$<TARGET_FILE:ferrodisk>")
endfunction()
