# Account client: the account's cryptography (OpenSSL) and the client of the account endpoint (over
# the component's libcurl POST).
target_sources(node_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/account_crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/account_client.cpp)

orvello_test(NAME account_crypto_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/account_crypto_test.cpp
  LIBS node_runtime)

# The client against the local development service's /api/account on loopback.
orvello_test(NAME account_client_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/account_client_test.cpp
  LIBS node_runtime dev_server nlohmann_json::nlohmann_json
  LABELS e2e TIMEOUT 300)
if(TARGET account_client_tests)
  target_include_directories(account_client_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../tools/dev-server/tests)
endif()
