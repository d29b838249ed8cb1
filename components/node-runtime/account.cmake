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
  LIBS node_runtime dev_server_fixture
  LABELS e2e TIMEOUT 300)
