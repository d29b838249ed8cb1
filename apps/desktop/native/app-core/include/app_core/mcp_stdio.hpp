// McpStdio: the two descriptors the MCP server speaks its protocol on, which start-up reserves and
// the MCP service serves.
#pragma once

namespace app_core {

// The MCP server's standard input and output.
struct McpStdio {
  int input_fd = 0;
  int output_fd = 1;
};

}  // namespace app_core
