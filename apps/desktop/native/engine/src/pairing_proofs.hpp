// PairingProofs: proofs of a pairing, on both sides of a session. A host that let a controller in
// without its user (on the pairing the controller announced it proves) challenges it once the
// session is Connected, hands its proof to the checker (the application, which holds the pairing
// secrets) and goes on when the verdict says it holds; a missing, empty, late or wrong proof ends the
// session before anything was shared. Until the proof holds no picture leaves, nothing the peer sends
// is injected (the observer drops it) and its chat lines wait. A controller that proves its pairings
// answers one challenge per session: PairingChallenged out, the proof the application made back.
//
// Used only on thread "engine"; the loop calls handle_pending() once a turn, after the session
// node's timers and transport events and before the media levels are applied.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "engine_context.hpp"

namespace engine {

class PairingProofs {
 public:
  explicit PairingProofs(EngineContext& ctx) : ctx_(ctx) {}

  // ---- host side ----
  // handle_consent_accepted(): the prompt was accepted (after the node took the accept); without the
  // user (`unattended`) the new session waits for its controller's proof.
  void handle_consent_accepted(bool unattended);
  // handle_verdict(): the checker's answer on the proof of `session_id`; any other session's is ignored.
  void handle_verdict(const std::string& session_id, bool proven);
  // handle_pending(): the turn's step. Takes the peer's proof out of `p`, challenges, checks and ends
  // as above; when the session ends unproven (here or elsewhere) what the peer sent goes with it
  // (its chat lines, and the host media level when this step ended it).
  void handle_pending(PendingChanges& p);
  // media_held(): the host's peer has yet to prove the pairing that let it in.
  bool media_held() const { return check_ && !check_->proven; }

  // ---- controller side ----
  // handle_connect(): a new session as controller begins: an unproven peer of an ended host session
  // is no concern of it.
  void handle_connect();
  // handle_challenge(): the host's nonce: one PairingChallenged event per session.
  void handle_challenge(base::Bytes nonce);
  // handle_proof(): the proof the application made for `session_id` goes to the host, for that
  // session only.
  void handle_proof(const std::string& session_id, const base::Bytes& proof);
  // handle_pictures(): the pictures received in this session so far. A host shows nothing before the
  // pairing holds, so the first picture after the challenge confirms it; until then (within the
  // time a host gives a proof) an end by the host is one for want of the pairing.
  void handle_pictures(std::uint64_t received);

 private:
  // A host session accepted without the user on a pairing that its controller has yet to prove.
  struct Check {
    std::string session_id;
    base::Bytes nonce;                      // empty until the challenge went out
    std::optional<base::Instant> deadline;  // for the proof and its verdict
    bool checking = false;                  // the proof went to the checker
    std::optional<bool> verdict;
    bool proven = false;
  };

  bool end_unless_proven(std::optional<base::Bytes> proof);  // true: it ended the session
  void end_unproven(const std::string& why, bool tell_checker);
  PairingBinding host_binding() const;

  EngineContext& ctx_;
  std::optional<Check> check_;
  std::optional<std::string> challenge_answered_;  // controller: the session whose challenge went out
  std::optional<base::Instant> unconfirmed_since_;  // controller: challenged, and no picture yet
};

}  // namespace engine
