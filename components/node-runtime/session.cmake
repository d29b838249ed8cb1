# session sources and tests of node_runtime: session machines, timer queue and session node.
target_sources(node_runtime PRIVATE
  src/session_roles.cpp
  src/timer_queue.cpp)

orvello_test(NAME node_session_machine_tests
  SOURCES tests/timer_queue_test.cpp
  LIBS node_runtime)
