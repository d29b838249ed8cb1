// The "mft-encoder-worker" thread of an asynchronous encoder transform and the channels it shares
// with the encoding thread.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/bounded_channel.hpp"
#include "base/named_mutex.hpp"
#include "codec/mft_encoder.hpp"

namespace media::codec_internal {

using base::BoundedChannel;

struct WorkerState {
  std::uint32_t need_input = 0;
  bool stop = false;
  bool have_output = false;
};

struct AsyncInput {
  EncoderInput input;
  bool force_key_frame = false;
};

struct PropertyCommand {
  std::vector<PropertyChange> changes;
  std::shared_ptr<BoundedChannel<std::uint32_t>> reply;  // one slot; shared with the waiting thread
};

// collect_output() makes one attempt to take an encoded output from a transform.
std::optional<EncodedFrame> collect_output(EncoderTransform& transform);

class EncoderWorker {
 public:
  EncoderWorker() = default;
  ~EncoderWorker() { stop(); }
  EncoderWorker(const EncoderWorker&) = delete;
  EncoderWorker& operator=(const EncoderWorker&) = delete;

  // start() hands the transform to a new "mft-encoder-worker" thread.
  void start(std::unique_ptr<EncoderTransform> transform);
  // stop() sets the stop flag (unless the lock is poisoned) and joins; the worker shuts its transform
  // down before it ends.
  void stop();

  BoundedChannel<AsyncInput> inputs{2};
  BoundedChannel<EncodedFrame> outputs{4};
  BoundedChannel<PropertyCommand> commands{2};
  base::Guarded<WorkerState> state{"worker lock"};

 private:
  void run(EncoderTransform& transform);
  std::jthread thread_;
};

}  // namespace media::codec_internal
