// McpStdio: the two descriptors the MCP server speaks its protocol on, which start-up reserves and
// the MCP service serves.
#pragma once

namespace shell {

// The MCP server's standard input and output.
struct McpStdio {
  int input_fd = 0;
  int output_fd = 1;
};

}  // namespace shell
