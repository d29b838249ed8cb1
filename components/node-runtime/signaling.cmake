# Signaling client: the client object, its actor thread, the WebSocket link and the HTTP fallback.
target_sources(node_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/random_token.cpp)
