// The assistant's worker: the thread "assistant" that carries out one turn at a time, the job channel
// in front of it (4 waiting jobs besides the one being carried out), the busy flag, and the four
// commands the page drives it with (agent_send, agent_reset, agent_status, agent_configure).
//
// A turn starts from the user at this machine (send) or from an instruction the assistant of a paired
// machine sent as a chat line (relay_peer_instruction). The conversation and the last screenshot's
// size live on the worker thread only; a new worker (respawn, at start-up and on agent_reset) starts
// with both empty. Events of one turn, in order: the "peer-agent" message (for an instruction; a
// user's message is announced by send), busy on, one tool event per tool call, then the answer and
// done true, or the error and done false.
//
// Locks: "assistant tx" (the sending end), "assistant join" (the thread, held while the previous
// thread is awaited, so a second reset waits behind the first), "assistant busy"; "store" is taken
// before "assistant busy", and "assistant tx" and "assistant join" are never held together.
// Every member may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/local_tasks.hpp"
#include "agent/provider_options.hpp"
#include "agent/tool_execution.hpp"
#include "app_core/services.hpp"
#include "base/bounded_channel.hpp"
#include "base/named_mutex.hpp"
#include "store/credential_store.hpp"

namespace agent {

inline constexpr std::size_t kJobCapacity = 4;
inline constexpr std::string_view kNoKeyText =
    "no API key set \u2014 open the assistant panel and add your DeepSeek key";

struct AssistantJob {
  enum class Kind { User, PeerInstruction };
  Kind kind = Kind::User;
  std::string peer;  // PeerInstruction: the paired machine's connection code
  std::string text;  // User: trimmed
};

struct AssistantOptions {
  ProviderOptions provider;
  ToolTiming timing;
  LocalTaskOptions task_options;
  std::shared_ptr<LocalTaskBackend> tasks;  // empty: the recipes on this Linux machine
};

class AssistantWorker final : public app_core::AssistantService {
 public:
  // `chat` is the chat service that the chat tools read and write through; it outlives the worker.
  AssistantWorker(std::shared_ptr<store::CredentialProvider> credentials, app_core::ChatService& chat,
                  AssistantOptions options);
  ~AssistantWorker() override;  // shutdown()
  AssistantWorker(const AssistantWorker&) = delete;
  AssistantWorker& operator=(const AssistantWorker&) = delete;

  // respawn() disconnects the current worker's channel, waits until that worker has finished its
  // turn and every job waiting for it, and starts a new worker with an empty conversation.
  void respawn(const app_core::AppHandle& app) override;
  // status_json() is {"base_url","busy","configured","model"}: the two settings as stored, the busy
  // flag, and whether a key is stored.
  std::string status_json(const app_core::AppHandle& app) override;
  // configure() stores a trimmed api_key (an empty one deletes it) and then the trimmed base_url and
  // model; a credential or store failure is returned at once. Answers status_json().
  base::Result<std::string> configure(const app_core::AppHandle& app,
                                      const app_core::AgentConfigureArgs& args) override;
  // send() trims the text ("empty message" when nothing is left), queues it, and on success emits
  // the "user" message before the worker can announce the turn.
  base::Status send(const app_core::AppHandle& app, std::string_view text) override;

  // submit() queues a job without waiting: "assistant not running", "assistant is busy" (4 waiting),
  // "assistant stopped" (the worker thread has ended by itself).
  base::Status submit(AssistantJob job);
  // relay_peer_instruction() queues a paired machine's instruction when no turn runs; otherwise, or
  // when it cannot be queued, the instruction is dropped without a trace.
  void relay_peer_instruction(std::string_view peer, std::string_view text) override;
  bool busy();

  // shutdown() disconnects the channel and waits for the worker to finish what it holds; later
  // submits fail with "assistant not running" until the next respawn.
  void shutdown() override;

  struct Shared;
  using JobChannel = base::BoundedChannel<AssistantJob>;

 private:
  std::shared_ptr<Shared> shared_;
  base::Guarded<std::shared_ptr<JobChannel>> tx_{"assistant tx"};
  base::Guarded<std::optional<std::jthread>> join_{"assistant join"};
};

std::unique_ptr<AssistantWorker> make_assistant_worker(std::shared_ptr<store::CredentialProvider> credentials,
                                                       app_core::ChatService& chat, AssistantOptions options = {});

}  // namespace agent
