# One library target per source folder: every .cpp in the folder is compiled,
# headers sit beside the sources, and the target's include root is src/.
# A folder without sources becomes an INTERFACE target.
#
# With RELAY_UNITY (the default) a library compiles its sources in batches of
# RELAY_UNITY_BATCH files per translation unit, so the headers they share are
# parsed and their inline code generated once per batch instead of per file;
# names at file scope (anonymous namespaces, static functions) must therefore
# be unique within the folder, or the file is listed in APART, which keeps it
# out of the batches.
option(RELAY_UNITY "Compile each library's sources in batches (unity build)" ON)
set(RELAY_UNITY_BATCH 8 CACHE STRING "Source files per unity translation unit")
# A build that is compiled once and never edited (the g++ warnings build of CI) parses the
# shared headers least in batches as large as the targets: set, it is every target's batch
# size, the smaller batches of the often-edited targets included.
set(RELAY_UNITY_BATCH_ALL "" CACHE STRING "Batch size of every target, overriding the others (empty: none)")
# Unity batches for `target`: relay_unity(target [BATCH n] [files...]); the
# files named (in the current folder) compile on their own, and BATCH sets a
# smaller batch for a target whose sources are edited often.
function(relay_unity target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH ${RELAY_UNITY_BATCH})
  endif()
  if(RELAY_UNITY_BATCH_ALL)
    set(U_BATCH ${RELAY_UNITY_BATCH_ALL})
  endif()
  if(RELAY_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${U_BATCH})
    set(apart ${U_UNPARSED_ARGUMENTS})
    if(apart)
      list(TRANSFORM apart PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
      set_source_files_properties(${apart} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# A folder that holds more than one target names each one's SOURCES (in the
# folder); otherwise every source of the folder belongs to the one target.
function(relay_layer name)
  cmake_parse_arguments(L "" "BATCH" "DEPS;PCH;APART;SOURCES" ${ARGN})
  if(L_SOURCES)
    set(srcs ${L_SOURCES})
    list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(L_SOURCES)
    # Of a folder shared by several targets, a header belongs to the target of its source.
    set(own_headers "")
    foreach(src ${srcs})
      get_filename_component(stem ${src} NAME_WLE)
      set(header ${headers})
      list(FILTER header INCLUDE REGEX "/${stem}\\.h$")
      list(APPEND own_headers ${header})
    endforeach()
    set(headers ${own_headers})
  endif()
  set_property(GLOBAL APPEND PROPERTY RELAY_LAYERS ${name})
  set_property(GLOBAL PROPERTY RELAY_LAYER_${name}_FILES ${srcs} ${headers})
  set_property(GLOBAL PROPERTY RELAY_LAYER_${name}_HEADERS ${headers})
  set_property(GLOBAL PROPERTY RELAY_LAYER_${name}_DEPS ${L_DEPS})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    if(L_PCH)
      target_precompile_headers(${name} PRIVATE ${L_PCH})
    endif()
    if(L_BATCH)
      relay_unity(${name} BATCH ${L_BATCH} ${L_APART})
    else()
      relay_unity(${name} ${L_APART})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# The layering, checked at build time: a layer's files include the headers of its own layer
# and of the layers its DEPS reach, no others, so that a dependency never runs back up
# unnoticed. One check per layer, run again when one of its files changes.
function(relay_layer_closure name out)
  set(seen "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps GLOBAL PROPERTY RELAY_LAYER_${current}_DEPS)
    foreach(dep ${deps})
      get_property(known GLOBAL PROPERTY RELAY_LAYER_${dep}_HEADERS SET)
      if(known AND NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(relay_check_layers)
  get_property(layers GLOBAL PROPERTY RELAY_LAYERS)
  set(owned "")
  foreach(layer ${layers})
    get_property(headers GLOBAL PROPERTY RELAY_LAYER_${layer}_HEADERS)
    list(TRANSFORM headers REPLACE "^${PROJECT_SOURCE_DIR}/src/" "")
    list(APPEND owned ${headers})
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake)
  foreach(layer ${layers})
    relay_layer_closure(${layer} reached)
    set(allowed "")
    foreach(member ${layer} ${reached})
      get_property(headers GLOBAL PROPERTY RELAY_LAYER_${member}_HEADERS)
      list(TRANSFORM headers REPLACE "^${PROJECT_SOURCE_DIR}/src/" "")
      list(APPEND allowed ${headers})
    endforeach()
    get_property(files GLOBAL PROPERTY RELAY_LAYER_${layer}_FILES)
    set(check ${PROJECT_BINARY_DIR}/layers/${layer}.cmake)
    set(stamp ${PROJECT_BINARY_DIR}/layers/${layer}.stamp)
    file(CONFIGURE OUTPUT ${check} CONTENT
         "set(LAYER ${layer})\nset(FILES \"${files}\")\nset(OWNED \"${owned}\")\nset(ALLOWED \"${allowed}\")\n")
    add_custom_command(OUTPUT ${stamp}
                       COMMAND ${CMAKE_COMMAND} -DCHECK=${check} -DSTAMP=${stamp} -P ${script}
                       DEPENDS ${files} ${check} ${script}
                       COMMENT "Checking the includes of ${layer}" VERBATIM)
    add_custom_target(${layer}_includes ALL DEPENDS ${stamp})
    add_dependencies(${layer} ${layer}_includes)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL relay_check_layers)

# Options of code that only tests (and benches) compile, test executables and
# their support libraries: relay_test_sources(target).
function(relay_test_sources target)
  # In the (sanitizer) Debug build the test sources themselves are not
  # optimised: a quarter of their compile time; the code under test keeps the
  # build's level.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # A test fixture in an anonymous namespace is the usual way to keep it to
  # its file, but the classes TEST_F derives from it have external linkage,
  # which g++ reports once the file is included into a unity batch.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A GoogleTest executable from every .cpp in the current folder (or the given
# SOURCES), registered with CTest under the given labels. The executable runs
# all its tests in one process (a costly fixture such as the sign-on authority
# starts once), as one CTest test named after it, or as SHARDS processes
# named <name>/<index> that split its tests between them; any failed test
# fails that CTest test. Tests run from the build folder. Its sources are
# compiled in unity batches like a library's (APART keeps files out).
# Test sources parse the same heavy headers (GoogleTest, Asio, Beast) in every
# translation unit, which costs more than most of the tests' own code: they are
# batched twice as deep as the libraries.
set(RELAY_TEST_UNITY_BATCH 16 CACHE STRING "Source files per unity translation unit of a test executable")
function(relay_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "DEPS;LABELS;PCH;SOURCES;APART" ${ARGN})
  if(T_SOURCES)
    set(srcs ${T_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} relay_test_paths GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(T_PCH)
    target_precompile_headers(${name} PRIVATE ${T_PCH})
  elseif(TARGET relay_test_pch)
    target_precompile_headers(${name} REUSE_FROM relay_test_pch)
    target_link_libraries(${name} PRIVATE relay_test_pch)
  endif()
  relay_test_sources(${name})
  relay_unity(${name} BATCH ${RELAY_TEST_UNITY_BATCH} ${T_APART})
  if(T_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    math(EXPR last "${T_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}/${index} COMMAND ${name})
      set_tests_properties(${name}/${index} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  endif()
endfunction()
