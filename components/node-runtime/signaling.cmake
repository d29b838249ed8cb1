# Signaling client: the client object, its actor thread, the WebSocket link and the HTTP fallback.
# Only ws_link_beast.cpp includes Boost.Beast (it is expensive to compile) and only http_post_curl.cpp
# includes libcurl.
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(node_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/signaling_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ws_link_beast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/http_post_curl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/signaling_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/signaling_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/signaling_actor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/signaling_router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/remote_signaling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service_reach.cpp)
target_link_libraries(node_runtime PUBLIC protocol)
target_link_libraries(node_runtime PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  nlohmann_json::nlohmann_json)

orvello_test(NAME signaling_client_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/signaling_frames_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/service_reach_test.cpp
  LIBS node_runtime jsonio nlohmann_json::nlohmann_json)
if(TARGET signaling_client_tests)
  target_include_directories(signaling_client_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
endif()

# Client against the local development service on loopback.
orvello_test(NAME signaling_client_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/signaling_client_e2e_test.cpp
  LIBS node_runtime dev_server_fixture OpenSSL::Crypto
  LABELS e2e TIMEOUT 300)
if(TARGET signaling_client_e2e_tests)
  target_include_directories(signaling_client_e2e_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
endif()

# The service's answers and frames as the client reads them. Their seeds hold a value nested far past
# the bound, which needs inputs longer than libFuzzer's default 4096 bytes.
foreach(reader poll_reply server_frame)
  orvello_fuzzer(NAME signaling_${reader}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/${reader}_fuzz.cpp
    LIBS node_runtime nlohmann_json::nlohmann_json
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/${reader}
    OPTIONS -max_len=65536)
  if(TARGET signaling_${reader}_fuzz)
    target_include_directories(signaling_${reader}_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
  endif()
endforeach()

# Client against the local service through a relay whose path stalls, drops or refuses.
orvello_test(NAME signaling_outage_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/signaling_outage_e2e_test.cpp
  LIBS node_runtime dev_server_fixture tcp_proxy_fixture refusing_port_fixture
  LABELS e2e TIMEOUT 300)
