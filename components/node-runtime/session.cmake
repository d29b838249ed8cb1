# Session machines, timer queue and session node of node_runtime.
target_sources(node_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/session_roles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session_machine_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/controller_machine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/timer_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/transport_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session_node.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session_node_intake.cpp)

# The session types are built on the protocol's messages. The protocol folder is configured after
# this one, so its target is named here and resolved when CMake generates.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../protocol/CMakeLists.txt)
  target_link_libraries(node_runtime PUBLIC protocol)
endif()

orvello_test(NAME node_session_machine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/host_machine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/controller_machine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/timer_queue_test.cpp
  LIBS node_runtime)

orvello_test(NAME node_session_node_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_fakes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_node_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_collision_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_node_failures_test.cpp
  LIBS node_runtime)

orvello_fuzzer(NAME session_node_intake_fuzz
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/session_node_intake_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_fakes.cpp
  LIBS node_runtime
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/session_node_intake)
