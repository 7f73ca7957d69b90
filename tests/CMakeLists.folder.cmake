# Included by tests/<folder>/CMakeLists.txt: one test binary per test_*.cpp in the folder, linked
# with TEST_LIBS (the floors its tests exercise; by default the folder's own floor) and, for one
# test <name>, also with TEST_LIBS_<name>. TEST_THREADED lists the test names labelled `threads`
# (run under ThreadSanitizer too); TEST_LONG those whose tests run for minutes; TEST_LABELS_<name>
# and TEST_TIMEOUT_<name> (seconds) give one test more labels and another time limit.
file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
if(NOT DEFINED TEST_LIBS)
  set(TEST_LIBS ${folder})
endif()
foreach(src IN LISTS test_sources)
  get_filename_component(name ${src} NAME_WE)
  # End-to-end tests (the whole process, encoders, real players) keep several cores busy.
  set(cores 1)
  if(folder STREQUAL "e2e" OR name MATCHES "_system$")
    set(cores 3)
  endif()
  set(labels ${TEST_LABELS_${name}})
  if(name IN_LIST TEST_THREADED)
    list(APPEND labels threads)
  endif()
  set(timeout "")
  if(DEFINED TEST_TIMEOUT_${name})
    set(timeout TIMEOUT ${TEST_TIMEOUT_${name}})
  endif()
  set(long "")
  if(name IN_LIST TEST_LONG)
    set(long LONG)
  endif()
  doccam_add_test(${folder}_${name} SOURCES ${src} LIBS ${TEST_LIBS} ${TEST_LIBS_${name}} PROCESSORS ${cores}
    ${long} ${timeout} LABELS ${labels})
endforeach()
