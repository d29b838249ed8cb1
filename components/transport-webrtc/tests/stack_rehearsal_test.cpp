#include "stack_rehearsal.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

// The rehearsal is worth something only when it goes through the whole set-up: the handshake, the
// association, the channel's opening and a message each way. A step that stopped working (a refused
// configuration, a channel that never opens) would leave every runtime's start slower for nothing
// and the session's first set-up cold again, without any other sign.
TEST(StackRehearsal, GoesThroughTheWholeSetUpEveryTime) {
  EXPECT_TRUE(rehearse_set_up()) << "first, in a process that has set up nothing yet";
  EXPECT_TRUE(rehearse_set_up()) << "again, with the SCTP stack and the libraries already started";
}

}  // namespace
}  // namespace transport
