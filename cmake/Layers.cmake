# One library target per source folder: every .cpp in the folder is compiled,
# headers sit beside the sources, and the target's include root is src/.
# A folder without sources becomes an INTERFACE target.
function(relay_layer name)
  cmake_parse_arguments(L "" "" "DEPS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    if(L_PCH)
      target_precompile_headers(${name} PRIVATE ${L_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# A GoogleTest executable from every .cpp in the current folder, registered
# with CTest under the given labels. Tests run from the build folder.
function(relay_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;LABELS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    RELAY_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RELAY_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_PCH)
    target_precompile_headers(${name} PRIVATE ${T_PCH})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
