# Hand-off queues, metrics records and report, resource sampler, congestion controller, frame pacer
# and screenshot encoder.
target_sources(node_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/metrics_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/metric_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/report_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/jsonl_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/resource_sampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/congestion_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/frame_pacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/screenshot_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/jpeg_turbo.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(node_runtime PRIVATE PkgConfig::TURBOJPEG)

orvello_test(NAME node_metrics_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/handoff_queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/metrics_report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/resource_sampler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/congestion_controller_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_pacer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/screenshot_encoder_test.cpp
  LIBS node_runtime frame_surface PkgConfig::TURBOJPEG)
if(TARGET node_metrics_tests)
  # The report writer's file side is internal; its tests reach it through the private folder.
  target_include_directories(node_metrics_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
endif()

orvello_fuzzer(NAME screenshot_picture_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/screenshot_picture_fuzz.cpp
  LIBS node_runtime
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/screenshot_picture)
