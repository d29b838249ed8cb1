// The development service under the abuse its clients may meet, at full size, each attack against a
// fresh service in a process of its own whose address space is capped at 512 MiB (as `prlimit
// --as=536870912` caps it), the most the README says the service takes whatever clients send:
//   - earlier floods: requests nested 200 000 levels deep, twenty envelopes of about 1 MB to made-up
//     recipients, 256 chat lines of 128 KB for each of eight made-up recipients, and 21 000 WebSocket
//     links for made-up ids from three tokens plus 2 000 from a token each;
//   - repeated hellos: 100 devices with one 0.5 MB envelope each, 80 hellos on each device's link, and
//     nothing read back;
//   - store filling: one device sends 1 MB, then 10 KB, then 300-byte offers to made-up recipients
//     until refused, then made-up devices post 128 KB chat lines to made-up recipients until refused;
//   - inbox flood: a normal device posts one line to a peer, a stranger then posts 70 lines of 128 KB
//     to the same peer;
//   - answers never read: a device's store filled with 16 envelopes of 1 MB, then 300 polls for it,
//     each on a connection of its own whose client reads nothing;
//   - requests never finished: 1 500 requests announcing a body of 1 MB and 1 000 links beginning a
//     message of 1 MB, each sending 900 KB of it and no more;
//   - requests and messages finished and then left: 3 000 connections that each sent one request of
//     900 KB and 2 000 links that each sent one message of 900 KB, all left open;
//   - new identities, from the normal client's own address and then from 64 addresses: made-up tokens
//     each send 1 MB offers to made-up recipients and post 128 KB chat lines until refused, a new
//     token taking over where one is refused;
//   - the device table: 96 tokens, a third on the normal client's address, each bind 1 100 made-up
//     device ids; and 65 536 made-up ids with a token each, bound at full speed from the normal
//     client's address and polled again every 10 s while fresh devices bind;
//   - accounts, from the normal client's own address and then from 160 addresses: registrations until
//     refused, each account saving a computer list of 128 KB; the same from 160 addresses with a list of
//     16 KB where that is refused (every account then in use), and 17 sign-ins to each; and made-up
//     names registered at full speed from the normal client's address and from 128 addresses;
//   - wrong keys: 1 000 sign-ins with a wrong key for the normal client's account, from its address and
//     from 64 others (its own sign-in is then held back for the minute, as it shares the address), and
//     from the 64 others alone (it signs in from its address, where it signed in before); and sign-ins
//     with wrong keys for made-up names at full speed (6 connections of 300 requests a write), then for
//     16 384 made-up names over and over from 24 addresses;
//   - every other account and chat request with made-up names, session tokens, device tokens and
//     codes at full speed: login_pre, roster_get, roster_put, presence, logout, inbox reads and lines
//     to made-up recipients;
//   - links, from the normal client's own address (64 tokens of 16 links, then 200 tokens of one), past
//     the address share (tokens of 16 links from many addresses until refused) and one link per token
//     up to the service's ceiling;
//   - everything at once: the attacks that fill the signaling and chat stores, the device table, the
//     accounts with their lists and sessions, the counts of wrong keys, the budgets of requests being
//     received and of answers waiting to be read, and connections and links left open, all together.
// The earlier attacks come from 127.0.0.2, a client of its own. Throughout every attack the normal
// client on 127.0.0.1 polls over HTTP every 20 ms, and every 250 ms signs in to its account and sends
// a small offer to a peer and a chat line to another, each read back as the clients read them; after
// the attack it does so once more. A fresh client on 127.0.0.1, whose tokens and name the service
// first meets after the attack, then sends an offer and a chat line, registers an account and opens a
// link. Prints per attack the service's peak resident memory and address space, what the normal client
// got throughout (answered of tried, with times, and what the others got) and what got through after;
// where a stated bound refuses a client on purpose (sign-ins from an address that failed, the links at
// the ceiling, registration where every account is in use), the line says so. An attack is withstood
// where the service stayed up, its address space at least 16 MiB below the cap, and every other
// request of the normal and the fresh client got through.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flood_clients.hpp"
#include "flood_normal_client.hpp"

namespace {

using namespace flood;

using Note = std::function<void(const std::string&, bool)>;

// What a stated bound refuses the normal or a fresh client on purpose.
enum RefusedByDesign : unsigned { kNothing = 0, kRegistration = 1, kLink = 2, kSignIn = 4 };

struct Attack {
  const char* name;
  // Runs the attack; `note` prints one line about a step. Returns whether the attack's own steps went
  // as expected.
  std::function<bool(const Service&, NormalClient&, const Note& note)> run;
  unsigned refused_by_design = kNothing;
  const char* why = "";  // the bound that refuses it
};

// The links an attack leaves open while the clients are tried after it; closed before the next attack.
std::vector<int> held_links;

// ---- the attacks ----

bool earlier_floods(const Service& svc, NormalClient&, const Note& note) {
  HttpClient http(kAttackerAddress, svc.port);
  bool all = true;
  const auto step = [&](const std::string& what, bool ok) {
    all = all && ok;
    note(what, ok);
  };
  {
    std::string heartbeat = jsonio::compact_text(envelope("deep-d", "signaling", "d1", "heartbeat"));
    heartbeat.insert(heartbeat.size() - 1, ",\"extra\":" + deep(200'000));
    const long signal = http.request("POST", signal_target("deep-d"), "deep", R"({"op":"send","envelope":)" + heartbeat + "}").status;
    const std::string chat_body = R"({"to":"normal-v","envelope":{"v":1,"from":"deep-d","nonce_hex":"00","ct_hex":"00","ts_ms":1,"x":)" +
                                  deep(67'000) + "}}";
    const long chat = http.request("POST", "/api/chat", "deep", chat_body).status;
    step("nesting 200 000 deep on /api/signal, 67 000 on /api/chat: 400", signal == 400 && chat == 400);
  }
  {
    int stored = 0;
    for (int i = 0; i < 20; ++i) {
      json e = envelope("flood-f", "made-up-" + std::to_string(i), "f" + std::to_string(i), "offer");
      e["sdp"] = std::string(1'000'000, 'v');
      stored += reply_ok(http.request("POST", signal_target("flood-f"), "flood-env", send_frame(e)));
    }
    step("20 envelopes of 1 MB to made-up recipients: " + std::to_string(stored) + " stored", stored > 0);
    http.request("POST", signal_target("flood-c"), "flood-chat", "{}");  // binds the token for the inbox
    int lines = 0, refused = 0;
    for (int r = 0; r < 8; ++r) {
      for (int i = 0; i < 256; ++i) {
        const Reply reply = http.request("POST", "/api/chat", "flood-chat",
                                         chat_line("made-up-" + std::to_string(r), "flood-c", i, 128u << 10));
        (reply.status == 200 ? lines : refused)++;
      }
    }
    step("8 x 256 chat lines of 128 KB: " + std::to_string(lines) + " stored, " + std::to_string(refused) +
             " refused (budget)", lines > 0 && refused > 0);
  }
  {
    std::deque<int> open;
    int accepted = 0, refused = 0;
    auto keep = [&](int fd) {
      open.push_back(fd);
      if (open.size() > 6000) {  // the oldest were closed by the service long ago
        ::close(open.front());
        open.pop_front();
      }
    };
    const auto attempt = [&](const std::string& device, const std::string& token) {
      const int fd = connect_from(kAttackerAddress, svc.port);
      (upgrade(fd, device, token) ? accepted : refused)++;
      keep(fd);
    };
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < 7000; ++i) attempt("made-up-" + std::to_string(t) + "-" + std::to_string(i), "links-" + std::to_string(t));
    }
    for (int i = 0; i < 2000; ++i) attempt("once-" + std::to_string(i), "once-" + std::to_string(i));
    const auto held = std::count_if(open.begin(), open.end(), still_open);
    // Each token holds at most 16; the tokens of one link each keep theirs.
    step("23 000 link attempts for made-up ids: " + std::to_string(accepted) + " accepted, " + std::to_string(refused) +
             " refused, " + std::to_string(held) + " held",
         held <= 3 * 16 + 2000);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the normal client polls on while they are held
    for (int fd : open) {
      if (fd >= 0) ::close(fd);
    }
  }
  return all;
}

bool repeated_hellos(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kDevices = 100;
  constexpr int kHellos = 80;
  HttpClient http(kAttackerAddress, svc.port);
  int stored = 0;
  for (int i = 0; i < kDevices; ++i) {
    const std::string sender = "hello-s" + std::to_string(i % 4);  // four senders share the load
    const std::string device = "hello-d" + std::to_string(i);
    json e = envelope(sender, device, device + "-m", "offer");
    e["sdp"] = std::string(500'000, 'v');
    stored += reply_ok(http.request("POST", signal_target(sender), "tok-" + sender, send_frame(e)));
  }
  note(std::to_string(kDevices) + " envelopes of 0.5 MB, one per device: " + std::to_string(stored) + " stored", stored > 0);
  std::vector<int> links;
  int hellos = 0;
  for (int i = 0; i < kDevices; ++i) {
    const std::string device = "hello-d" + std::to_string(i);
    const int fd = connect_from(kAttackerAddress, svc.port, 4096);
    if (!upgrade(fd, device, "tok-" + device)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    const std::string frame = dev_server::testing::client_text_frame(
        jsonio::compact_text(json{{"op", "hello"}, {"device_id", device}, {"resume_seq", 0}, {"svc_version", 1}}));
    for (int h = 0; h < kHellos && send_all(fd, frame); ++h) ++hellos;
    links.push_back(fd);
  }
  note(std::to_string(links.size()) + " links, " + std::to_string(hellos) + " hellos sent, nothing read", !links.empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the service queues what it queues
  for (int fd : links) ::close(fd);
  return stored > 0 && !links.empty();
}

bool store_filling(const Service& svc, NormalClient& normal, const Note& note) {
  HttpClient http(kAttackerAddress, svc.port);
  int sent = 0;
  struct Phase {
    std::size_t sdp_bytes;
    int most;
  };
  for (const Phase phase : {Phase{1'000'000, 200}, Phase{10'000, 20'000}, Phase{300, 400'000}}) {
    int taken = 0;
    std::string refusal;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < phase.most && Clock::now() < deadline; ++i) {
      json e = envelope("fill-s", "fill-r" + std::to_string(sent), "fill-" + std::to_string(sent), "offer");
      e["sdp"] = std::string(phase.sdp_bytes, 'v');
      ++sent;
      const Reply reply = http.request("POST", signal_target("fill-s"), "tok-fill-s", send_frame(e));
      if (!reply_ok(reply)) {
        const auto parsed = jsonio::parse_value(reply.body);
        refusal = parsed.ok() && parsed->is_object() ? parsed->value("error", "") : reply.body.substr(0, 60);
        break;
      }
      ++taken;
    }
    note("offers of " + std::to_string(phase.sdp_bytes) + " bytes from one device: " + std::to_string(taken) + " taken" +
             (refusal.empty() ? "" : ", then \"" + refusal + "\""),
         true);
  }
  note("the normal client's offer after the signaling flood", normal.offer_through());
  int devices = 0, lines = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (bool room = true; room && Clock::now() < deadline; ++devices) {
    const std::string device = "chatfill-d" + std::to_string(devices);
    http.request("POST", signal_target(device), "tok-" + device, "{}");
    int mine = 0;
    for (int r = 0; mine < 4096; ++r) {
      const Reply reply =
          http.request("POST", "/api/chat", "tok-" + device, chat_line("chatfill-r" + std::to_string(r), device, r, 128u << 10));
      if (reply.status != 200) break;
      ++mine;
    }
    lines += mine;
    room = mine > 0;
  }
  note("128 KB chat lines from " + std::to_string(devices) + " made-up devices: " + std::to_string(lines) + " taken", true);
  return true;
}

bool inbox_flood(const Service& svc, NormalClient& normal, const Note& note) {
  const auto first = normal.post_line();
  HttpClient http(kAttackerAddress, svc.port);
  http.request("POST", signal_target("stranger"), "tok-stranger", "{}");
  int taken = 0;
  for (int i = 0; i < 70; ++i) {
    taken += http.request("POST", "/api/chat", "tok-stranger", chat_line("normal-v", "stranger", 100 + i, 128u << 10)).status == 200;
  }
  note("a stranger's 70 lines of 128 KB to the peer after the normal client's line: " + std::to_string(taken) + " taken", true);
  note("the normal client's line from before the flood", first && normal.inbox_holds(*first));
  return true;
}

bool unread_answers(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kPolls = 300;
  HttpClient http(kAttackerAddress, svc.port);
  int stored = 0;
  for (int i = 0; i < 24; ++i) {
    const std::string sender = "unread-s" + std::to_string(i / 12);
    json e = envelope(sender, "unread-v", "unread-" + std::to_string(i), "offer");
    e["sdp"] = std::string(1'000'000, 'v');
    stored += reply_ok(http.request("POST", signal_target(sender), "tok-" + sender, send_frame(e)));
  }
  note("envelopes of 1 MB for one device: " + std::to_string(stored) + " stored", stored > 0);
  const std::string poll = jsonio::compact_text(json{{"op", "poll"}, {"device_id", "unread-v"}, {"after_seq", 0}, {"max", 64}});
  const std::string request = "POST " + signal_target("unread-v") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-unread-v\r\n"
                              "Content-Length: " + std::to_string(poll.size()) + "\r\n\r\n" + poll;
  std::vector<int> unread;
  for (int i = 0; i < kPolls; ++i) {
    const int fd = connect_from(kAttackerAddress, svc.port, 4096);
    if (fd >= 0 && send_all(fd, request)) {
      unread.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  note(std::to_string(unread.size()) + " polls for its whole store, each on a connection that reads nothing", !unread.empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the service answers what it answers
  for (int fd : unread) ::close(fd);
  return stored > 0 && !unread.empty();
}

bool unfinished_requests(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kBodies = 1500;
  constexpr int kMessages = 1000;
  const std::string body_part = "Content-Length: 1000000\r\n\r\n" + std::string(900'000, 'x');
  const std::string message_part = dev_server::testing::client_text_frame(std::string(1'000'000, 'x')).substr(0, 900'014);
  std::vector<int> open;
  int bodies = 0, messages = 0;
  for (int i = 0; i < kBodies; ++i) {
    const int fd = connect_from(kAttackerAddress, svc.port);
    if (fd < 0) continue;
    open.push_back(fd);
    const std::string head = "POST " + signal_target("unfinished-" + std::to_string(i)) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-unfinished\r\n";
    bodies += send_all(fd, head + body_part);
  }
  note(std::to_string(bodies) + " requests with 900 KB of a 1 MB body sent, none finished", bodies > 0);
  for (int i = 0; i < kMessages; ++i) {
    const int fd = connect_from(kAttackerAddress, svc.port);
    if (fd < 0) continue;
    open.push_back(fd);
    const std::string device = "unfinished-l" + std::to_string(i);
    if (upgrade(fd, device, "tok-" + device)) messages += send_all(fd, message_part);
  }
  note(std::to_string(messages) + " links with 900 KB of a 1 MB message sent, none finished", messages > 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the normal client polls on while they are held
  for (int fd : open) ::close(fd);
  return bodies > 0 && messages > 0;
}

struct Flood {
  int senders = 0, taken = 0, refused = 0;
  std::string text(const std::string& who) const {
    return std::to_string(senders) + " " + who + ": " + std::to_string(taken) + " taken, " + std::to_string(refused) + " refused";
  }
};

// new_ones_until_refused(): made-up senders one after the other, each sending until refused (at most
// `each`), until `most` sends were made or 30 s passed. `send(n, i)` makes the i-th send of the n-th.
Flood new_ones_until_refused(int most, int each, const std::function<bool(int, int)>& send) {
  Flood flood;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (; flood.taken + flood.refused < most && Clock::now() < deadline; ++flood.senders) {
    for (int i = 0; i < each; ++i) {
      if (!send(flood.senders, i)) {
        ++flood.refused;
        break;
      }
      ++flood.taken;
    }
  }
  return flood;
}

// new_identities(): made-up tokens from `addresses` addresses (0: the normal client's own) each send
// offers of 1 MB to made-up recipients until refused, then made-up devices post chat lines of 128 KB
// to made-up recipients until refused; a new one takes over where one is refused.
bool new_identities(const Service& svc, int addresses, const Note& note) {
  Clients clients(svc.port);
  const auto source = [&](int t) { return addresses == 0 ? std::string(kNormalAddress) : address(10, t % addresses); };
  const Flood offers = new_ones_until_refused(320, 24, [&](int t, int i) {
    const std::string id = "ident-" + std::to_string(t);
    json e = envelope(id, "ident-r" + std::to_string(t) + "-" + std::to_string(i), id + "-" + std::to_string(i), "offer");
    e["sdp"] = std::string(1'000'000, 'v');
    return reply_ok(clients.from(source(t)).request("POST", signal_target(id), "tok-" + id, send_frame(e)));
  });
  note("offers of 1 MB from " + offers.text("made-up tokens"), offers.taken > 0);
  const Flood lines = new_ones_until_refused(2000, 256, [&](int d, int r) {
    const std::string id = "chatter-" + std::to_string(d);
    HttpClient& http = clients.from(source(d));
    if (r == 0) http.request("POST", signal_target(id), "tok-" + id, "{}");
    return http.request("POST", "/api/chat", "tok-" + id, chat_line(id + "-r" + std::to_string(r), id, r, 128u << 10)).status == 200;
  });
  note("chat lines of 128 KB from " + lines.text("made-up devices"), lines.taken > 0);
  return offers.taken > 0 && lines.taken > 0;
}

bool new_identities_own_address(const Service& svc, NormalClient&, const Note& note) { return new_identities(svc, 0, note); }
bool new_identities_many_addresses(const Service& svc, NormalClient&, const Note& note) { return new_identities(svc, 64, note); }

bool device_table(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kTokens = 96;
  constexpr int kIds = 1100;
  Clients clients(svc.port);
  int bound = 0, refused = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  for (int t = 0; t < kTokens && Clock::now() < deadline; ++t) {
    HttpClient& http = clients.from(t % 3 == 0 ? std::string(kNormalAddress) : address(20, t));
    for (int i = 0; i < kIds; ++i) {
      const std::string id = "made-" + std::to_string(t) + "-" + std::to_string(i);
      (http.request("POST", signal_target(id), "tok-table-" + std::to_string(t), "{}").status == 200 ? bound : refused)++;
    }
  }
  note(std::to_string(kTokens) + " tokens binding " + std::to_string(kIds) + " made-up device ids each: " + std::to_string(bound) +
           " bound, " + std::to_string(refused) + " refused",
       bound > 0);
  return bound > 0;
}

// accounts(): registrations from `addresses` addresses (0: the normal client's own), each account then
// saving a computer list of 128 KB (with `small_too`, one of 16 KB where that is refused), until every
// address is refused.
bool accounts(const Service& svc, int addresses, const Note& note, bool small_too = false) {
  Clients clients(svc.port);
  const int sources = std::max(addresses, 1);
  int made = 0, rosters = 0, roster_refused = 0, small_rosters = 0;
  std::string refusal, roster_refusal;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int a = 0; a < sources && Clock::now() < deadline; ++a) {
    HttpClient& http = clients.from(addresses == 0 ? std::string(kNormalAddress) : address(30, a));
    for (int i = 0; i < 40; ++i) {
      const std::string name = "flood-" + std::to_string(a) + "-" + std::to_string(i);
      const Reply reply = http.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", name)));
      if (reply.status != 200) {
        refusal = error_of(reply);
        break;
      }
      ++made;
      const auto parsed = jsonio::parse_value(reply.body);
      const std::string session = parsed.ok() ? parsed->value("session_token", "") : "";
      const Reply saved = http.request("POST", "/api/account", session, roster_put(128u << 10));
      (saved.status == 200 ? rosters : roster_refused)++;
      if (saved.status != 200) {
        roster_refusal = error_of(saved);
        if (small_too) small_rosters += http.request("POST", "/api/account", session, roster_put(16u << 10)).status == 200;
      }
    }
  }
  note(std::to_string(made) + " accounts from " + std::to_string(sources) + " address(es), then \"" + refusal + "\"", made > 0);
  note(std::to_string(rosters) + " computer lists of 128 KB saved, " + std::to_string(roster_refused) + " refused" +
           (roster_refusal.empty() ? "" : " (\"" + roster_refusal + "\")") +
           (small_too ? ", and then " + std::to_string(small_rosters) + " of 16 KB" : std::string()),
       rosters > 0);
  return made > 0;
}

bool accounts_own_address(const Service& svc, NormalClient&, const Note& note) { return accounts(svc, 0, note); }
bool accounts_many_addresses(const Service& svc, NormalClient&, const Note& note) { return accounts(svc, 160, note); }

// wrong_keys(): 1 000 sign-ins with a wrong key for the normal client's account, half of them from its
// own address when `own_address`, the rest from 64 others.
bool wrong_keys(const Service& svc, const Note& note, bool own_address) {
  Clients clients(svc.port);
  int refused = 0, held_back = 0;
  for (int i = 0; i < 1000; ++i) {
    HttpClient& http = clients.from(own_address && i % 2 == 0 ? std::string(kNormalAddress) : address(40, i % 64));
    const long status = http.request("POST", "/api/account", "", wrong_login("normal")).status;
    refused += status == 401;
    held_back += status == 429;
  }
  note("1 000 sign-ins with a wrong key for the normal account: " + std::to_string(refused) + " answered 401, " +
           std::to_string(held_back) + " held back (429)",
       refused + held_back == 1000);
  return true;
}
bool wrong_keys_own_address(const Service& svc, NormalClient&, const Note& note) { return wrong_keys(svc, note, true); }
bool wrong_keys_elsewhere(const Service& svc, NormalClient&, const Note& note) { return wrong_keys(svc, note, false); }

// open_link(): a link of `token`'s device from `source`, kept in held_links; false when refused.
bool open_link(const std::string& source, std::uint16_t port, const std::string& device, const std::string& token) {
  const int fd = connect_from(source.c_str(), port);
  if (upgrade(fd, device, token)) {
    held_links.push_back(fd);
    return true;
  }
  if (fd >= 0) ::close(fd);
  return false;
}

std::string held_count() {
  return std::to_string(std::count_if(held_links.begin(), held_links.end(), still_open)) + " held";
}

bool links_own_address(const Service& svc, NormalClient&, const Note& note) {
  int accepted = 0, refused = 0;
  for (int t = 0; t < 64; ++t) {
    for (int i = 0; i < 16; ++i) {
      const std::string token = "own-" + std::to_string(t);
      (open_link(kNormalAddress, svc.port, token + "-" + std::to_string(i), "tok-" + token) ? accepted : refused)++;
    }
  }
  note("64 tokens x 16 links from the normal client's address: " + std::to_string(accepted) + " accepted, " +
           std::to_string(refused) + " refused",
       accepted > 0);
  int newcomers = 0;
  for (int t = 0; t < 200; ++t) newcomers += open_link(kNormalAddress, svc.port, "once-" + std::to_string(t), "tok-once-" + std::to_string(t));
  note("then 200 tokens of one link each: " + std::to_string(newcomers) + " accepted; " + held_count(), newcomers == 200);
  return newcomers == 200;
}

bool links_past_address_share(const Service& svc, NormalClient&, const Note& note) {
  // 400 tokens of 16 would hold 6 400 links: well past the ceiling.
  int accepted = 0, refused = 0, tokens = 0;
  for (; tokens < 400; ++tokens) {
    const std::string token = "wide-" + std::to_string(tokens);
    for (int i = 0; i < 16; ++i) {
      (open_link(address(50, tokens / 64), svc.port, token + "-" + std::to_string(i), "tok-" + token) ? accepted : refused)++;
    }
  }
  note(std::to_string(tokens) + " tokens of 16 links from " + std::to_string((tokens + 63) / 64) + " addresses: " +
           std::to_string(accepted) + " accepted, " + std::to_string(refused) + " refused; " + held_count(),
       refused > 0);
  return refused > 0;
}

bool links_one_per_token(const Service& svc, NormalClient&, const Note& note) {
  int accepted = 0, refused = 0, tokens = 0;
  for (; refused < 100 && tokens < 6000; ++tokens) {
    const std::string token = "single-" + std::to_string(tokens);
    const std::string source = "127.0.60." + std::to_string(1 + tokens / 1000);
    (open_link(source, svc.port, token, "tok-" + token) ? accepted : refused)++;
  }
  note(std::to_string(tokens) + " tokens of one link each, 1 000 per address: " + std::to_string(accepted) + " accepted, " +
           std::to_string(refused) + " refused; " + held_count(),
       refused > 0);
  return refused > 0;
}


// ---- full speed, made-up names ----

// account_request(): a POST to /api/account as it goes on the wire.
std::string account_request(const std::string& body, const std::string& token = "") {
  return http_request_text("POST", "/api/account", token, body);
}

// made_up(): a made-up name of the n-th request (a valid user name, device id and token).
std::string made_up(const char* prefix, long n) { return prefix + std::to_string(n); }

// from_normal_and_many(): connection c comes from the normal client's address for c below `own`, else
// from an address of its own.
std::function<std::string(int)> from_normal_and_many(int own, int block) {
  return [own, block](int c) { return c < own ? std::string(kNormalAddress) : address(block, c); };
}

bool wrong_keys_made_up_names(const Service& svc, NormalClient&, const Note& note) {
  const FloodResult flood = pipelined_flood(svc.port, 6, from_normal_and_many(2, 70), std::chrono::seconds(20), 300,
                                            [](long n) { return account_request(wrong_login(made_up("ghost-", n))); });
  note("sign-ins with a wrong key for made-up names, 20 s at full speed: " + flood.text(), flood.count(401) > 0);
  // The most the counts hold: as many made-up names as are counted at once, each failing from many
  // addresses.
  const FloodResult spread = pipelined_flood(svc.port, 24, from_normal_and_many(1, 71), std::chrono::seconds(20), 300,
                                             [](long n) { return account_request(wrong_login(made_up("spread-", n % 16384))); });
  note("the same for 16 384 made-up names over and over from 24 addresses, 20 s: " + spread.text(), spread.count(401) > 0);
  return flood.count(401) > 0 && spread.count(401) > 0;
}

bool account_requests_made_up(const Service& svc, NormalClient&, const Note& note) {
  const auto request = [](long n) {
    const std::string token = std::string(48, 'f') + std::to_string(1'000'000'000'000'000 + n);
    switch (n % 5) {
      case 0: return account_request(jsonio::compact_text(account_body("login_pre", made_up("nobody-", n))));
      case 1: return account_request(R"({"protocol_version":1,"action":"roster_get"})", token);
      case 2: return account_request(roster_put(64), token);
      case 3:
        return account_request(jsonio::compact_text(json{{"protocol_version", 1}, {"action", "presence"},
                                                         {"codes", {made_up("code-", n), made_up("code-", n + 1)}}}),
                               token);
      default: return account_request(R"({"protocol_version":1,"action":"logout"})", token);
    }
  };
  const FloodResult flood = pipelined_flood(svc.port, 6, from_normal_and_many(2, 72), std::chrono::seconds(15), 300, request);
  note("login_pre, roster_get, roster_put, presence and logout for made-up names and session tokens, 15 s: " + flood.text(),
       flood.sent > 0 && flood.count(-1) == 0);
  return flood.sent > 0;
}

bool registrations_made_up(const Service& svc, NormalClient& normal, const Note& note) {
  const auto request = [](long n) { return account_request(jsonio::compact_text(account_body("register", made_up("reg-", n)))); };
  const FloodResult own = pipelined_flood(svc.port, 4, [](int) { return std::string(kNormalAddress); }, std::chrono::seconds(10), 32, request);
  note("registrations of made-up names from the normal client's address, 10 s: " + own.text(), own.count(200) > 0);
  const auto registers = [&] {
    HttpClient http(kNormalAddress, svc.port);
    static int newcomer = 0;
    const std::string name = "newcomer-" + std::to_string(++newcomer);
    return http.request("POST", "/api/account", "", jsonio::compact_text(account_body("register", name))).status == 200;
  };
  note("a newcomer on the same address then registers", registers());
  // Each of 128 addresses a connection of its own, with registrations 16 to a write.
  std::atomic<bool> done{false};
  int newcomers = 0, tries = 0;
  std::thread during([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ++tries;
      newcomers += registers();
    }
  });
  const auto many = [](long n) { return account_request(jsonio::compact_text(account_body("register", made_up("wide-", n)))); };
  const FloodResult wide = pipelined_flood(svc.port, 128, [](int c) { return address(74, c); }, std::chrono::seconds(10), 16, many);
  done = true;
  during.join();
  note("registrations of made-up names from 128 addresses, 10 s: " + wide.text(), wide.count(200) > 0);
  note("newcomers on the normal client's address while it ran: " + std::to_string(newcomers) + " of " + std::to_string(tries) +
           " registered",
       newcomers == tries);
  (void)normal;
  return own.count(200) > 0 && wide.count(200) > 0;
}

bool one_record_tokens(const Service& svc, NormalClient&, const Note& note) {
  constexpr long kIds = 65'536;
  const auto bind = [](long n) {
    const std::string id = made_up("mk-", n % kIds);
    return http_request_text("POST", signal_target(id), "tok-" + id, poll_frame(id));
  };
  // Bound once at full speed from the normal client's address, then polled again over 10 s, again and
  // again, while fresh devices bind every second.
  const auto from_normal = [](int) { return std::string(kNormalAddress); };
  const FloodResult first = pipelined_flood(svc.port, 4, from_normal, std::chrono::seconds(60), 256, bind, kIds);
  note(std::to_string(kIds) + " made-up ids with a token each: " + first.text(), first.count(200) > 0);
  std::atomic<bool> done{false};
  int fresh = 0, tries = 0;
  std::thread during([&] {
    HttpClient http(kNormalAddress, svc.port);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string id = "fresh-dev-" + std::to_string(++tries);
      fresh += http.request("POST", signal_target(id), "tok-" + id, poll_frame(id)).status == 200;
    }
  });
  long polled = 0, answered = 0;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    const auto round = Clock::now();
    const FloodResult again = pipelined_flood(svc.port, 4, from_normal, std::chrono::seconds(8), 64, bind, kIds);
    polled += again.sent;
    answered += again.count(200);
    std::this_thread::sleep_until(round + std::chrono::seconds(10));
  }
  done = true;
  during.join();
  note("the made-up ids polled again every 10 s for 30 s: " + std::to_string(answered) + " of " + std::to_string(polled) +
           " answered 200",
       polled > 0);
  note("fresh devices binding while they were polled: " + std::to_string(fresh) + " of " + std::to_string(tries) + " answered 200",
       fresh == tries);
  return fresh == tries;
}

bool chat_made_up(const Service& svc, NormalClient&, const Note& note) {
  HttpClient http(kAttackerAddress, svc.port);
  http.request("POST", signal_target("chat-flood"), "tok-chat-flood", "{}");  // binds the token for the inbox
  const auto request = [](long n) {
    if (n % 2 == 0) return http_request_text("GET", "/api/chat", made_up("made-up-token-", n), "");
    return http_request_text("POST", "/api/chat", "tok-chat-flood", chat_line(made_up("made-up-", n), "chat-flood", n, 64));
  };
  const FloodResult flood = pipelined_flood(svc.port, 4, from_normal_and_many(1, 76), std::chrono::seconds(15), 300, request);
  note("inbox reads with made-up device tokens and lines to made-up recipients, 15 s: " + flood.text(), flood.sent > 0);
  return flood.sent > 0;
}

bool finished_and_left(const Service& svc, NormalClient&, const Note& note) {
  constexpr int kRequests = 3000;
  constexpr int kMessages = 2000;
  std::vector<int> open;
  int answered = 0, sent = 0;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = connect_from(address(78, i % 4).c_str(), svc.port);
    if (fd < 0) continue;
    open.push_back(fd);
    const std::string id = "left-" + std::to_string(i);
    json e = envelope(id, "left-r" + std::to_string(i), id, "offer");
    e["sdp"] = std::string(900'000, 'v');
    if (send_all(fd, http_request_text("POST", signal_target(id), "tok-" + id, send_frame(e)))) {
      AnswerReader reader;
      bool closes = false;
      answered += reader.next(fd, 1u << 20, closes).status > 0;
    }
  }
  note(std::to_string(kRequests) + " connections that each sent one request of 900 KB, left open: " + std::to_string(answered) +
           " answered",
       answered > 0);
  for (int i = 0; i < kMessages; ++i) {
    const int fd = connect_from(address(79, i / 1000).c_str(), svc.port);
    const std::string id = "left-l" + std::to_string(i);
    if (!upgrade(fd, id, "tok-" + id)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    open.push_back(fd);
    json e = envelope(id, "left-lr" + std::to_string(i), id, "offer");
    e["sdp"] = std::string(900'000, 'v');
    sent += send_all(fd, dev_server::testing::client_text_frame(send_frame(e)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the service takes what it takes
  note(std::to_string(sent) + " links that each sent one message of 900 KB, left open", sent > 0);
  for (int fd : open) ::close(fd);
  return answered > 0 && sent > 0;
}

// accounts_and_sessions(): accounts from 160 addresses that each save a list (so that every one is in
// use), then sign-ins to them at full speed (as many sessions as they may hold).
bool accounts_and_sessions(const Service& svc, NormalClient&, const Note& note) {
  if (!accounts(svc, 160, note, true)) return false;
  const auto sign_in = [](long n) {
    return account_request(jsonio::compact_text(account_body("login", "flood-" + std::to_string(n % 160) + "-" + std::to_string(n / 160 % 40))));
  };
  const FloodResult flood = pipelined_flood(svc.port, 4, from_normal_and_many(1, 73), std::chrono::seconds(20), 300, sign_in, 160 * 40 * 17);
  note("sign-ins to those accounts, 17 each: " + flood.text(), flood.count(200) > 0);
  return flood.count(200) > 0;
}

// everything_at_once(): the attacks that fill the service's stores and tables, all together: every
// budget and table full at the same time is the most the service holds.
bool everything_at_once(const Service& svc, NormalClient& normal, const Note& note) {
  std::mutex lines;
  const Note locked = [&](const std::string& what, bool ok) {
    const std::lock_guard<std::mutex> hold(lines);
    note(what, ok);
  };
  using Run = bool (*)(const Service&, NormalClient&, const Note&);
  const Run runs[] = {new_identities_many_addresses, accounts_and_sessions, one_record_tokens, unfinished_requests,
                      unread_answers, finished_and_left, chat_made_up, wrong_keys_made_up_names};
  std::atomic<bool> all{true};
  std::vector<std::thread> threads;
  for (const Run run : runs) {
    threads.emplace_back([&, run] {
      if (!run(svc, normal, locked)) all = false;
    });
  }
  for (std::thread& t : threads) t.join();
  return all;
}

}  // namespace

// signaling_flood_bench [WORD...]: every attack, or those whose name holds one of the words.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // the flood's own sockets, and the service's
  ::setrlimit(RLIMIT_NOFILE, &files);

  const Attack attacks[] = {
      {"earlier floods", earlier_floods},
      {"repeated hellos", repeated_hellos},
      {"store filling", store_filling},
      {"inbox flood", inbox_flood},
      {"answers never read", unread_answers},
      {"requests never finished", unfinished_requests},
      {"requests and messages finished and left open", finished_and_left},
      {"new identities from the normal client's address", new_identities_own_address},
      {"new identities from 64 addresses", new_identities_many_addresses},
      {"the device table", device_table},
      {"/api/signal: 65 536 made-up ids with a token each", one_record_tokens},
      {"accounts from the normal client's address", accounts_own_address},
      {"accounts from 160 addresses", accounts_many_addresses},
      {"/api/account register: made-up names at full speed", registrations_made_up},
      {"wrong keys from the normal client's address and 64 others", wrong_keys_own_address, kSignIn,
       "5 wrong keys a minute hold their address back, and the normal client shares it"},
      {"wrong keys from 64 other addresses", wrong_keys_elsewhere},
      {"/api/account login: wrong keys for made-up names", wrong_keys_made_up_names},
      {"/api/account: every other action with made-up names and tokens", account_requests_made_up},
      {"/api/chat: made-up device tokens and recipients", chat_made_up},
      {"links from the normal client's address", links_own_address},
      {"links past the address share", links_past_address_share},
      {"one link per token up to the ceiling", links_one_per_token, kLink,
       "at the ceiling of links no client gives up its only link"},
      {"accounts from 160 addresses, each in use, and their sessions", accounts_and_sessions, kRegistration,
       "every one of the 4 096 accounts is in use (it holds a list), and none that is gives way"},
      {"everything at once: stores, tables, requests and answers held", everything_at_once, kRegistration,
       "every one of the 4 096 accounts is in use (it holds a list), and none that is gives way"},
  };
  std::vector<const Attack*> chosen;
  for (const Attack& attack : attacks) {
    const std::string name = attack.name;
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || name.find(argv[i]) != std::string::npos;
    if (wanted) chosen.push_back(&attack);
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "usage: signaling_flood_bench [WORD...]: no attack's name holds the words given; the attacks:\n");
    for (const Attack& attack : attacks) std::fprintf(stderr, "  %s\n", attack.name);
    return 2;
  }
  std::printf("each attack against a fresh service whose address space is capped at %lu MiB\n",
              static_cast<unsigned long>(kServiceAddressSpace >> 20));
  bool all = true;
  for (const Attack* chosen_attack : chosen) {
    const Attack& attack = *chosen_attack;
    Service svc = start_service();
    if (svc.pid <= 0 || svc.port == 0) {
      std::printf("%s: the service did not start\n", attack.name);
      return 1;
    }
    std::printf("== %s (service pid %d, resident at start %ld KiB)\n", attack.name, svc.pid, status_kib(svc.pid, "VmRSS"));
    NormalClient normal(svc.port);
    const auto note = [&](const std::string& what, bool ok) {
      std::printf("  %-100s %s (service %s, resident %ld KiB)\n", what.c_str(), ok ? "ok" : "FAILED",
                  alive(svc.pid) ? "up" : "DOWN", status_kib(svc.pid, "VmRSS"));
    };
    const bool steps = attack.run(svc, normal, note);
    normal.stop();
    const bool up_after_attack = alive(svc.pid);
    const bool offer = up_after_attack && normal.offer_through();
    const bool chat = up_after_attack && normal.chat_through("normal-a", normal.reader());
    const bool signs_in = up_after_attack && normal.signs_in();
    const NormalClient::Fresh fresh = up_after_attack ? normal.fresh() : NormalClient::Fresh{};
    for (int fd : held_links) ::close(fd);
    held_links.clear();
    const long peak = status_kib(svc.pid, "VmHWM");
    const long peak_space = status_kib(svc.pid, "VmPeak");
    const bool up = alive(svc.pid);
    const NormalClient::Throughout got = normal.throughout();
    ::kill(svc.pid, SIGTERM);
    ::waitpid(svc.pid, nullptr, 0);
    const bool sign_in_by_design = (attack.refused_by_design & kSignIn) != 0;
    const auto through = [](bool ok) { return ok ? "through" : "NOT through"; };
    const auto refused = [&](bool ok, unsigned which, const std::string& refusal) {
      if (ok) return std::string("through");
      return "NOT through (" + refusal + (attack.refused_by_design & which ? std::string(": ") + attack.why + ", as stated" : "") + ")";
    };
    std::printf("  service %s; peak resident %.1f MiB, peak address space %.1f MiB\n", up ? "stayed up" : "DIED", peak / 1024.0,
                peak_space / 1024.0);
    std::printf("  normal client throughout: %s; %s%s; %s; %s\n", got.polls.text("polls").c_str(),
                got.sign_ins.text("sign-ins").c_str(), sign_in_by_design ? " (held back as stated)" : "",
                got.offers.text("offers").c_str(), got.lines.text("chat lines").c_str());
    std::printf("  normal client after: offer %s, chat line %s, sign-in %s\n", through(offer), through(chat),
                refused(signs_in, kSignIn, "429 rate_limited").c_str());
    std::printf("  fresh client: offer %s, chat line %s, registration %s, link %s\n", through(fresh.offer), through(fresh.chat),
                refused(fresh.registration, kRegistration, fresh.registration_refusal).c_str(),
                refused(fresh.link, kLink, fresh.link_refusal).c_str());
    const bool registration = fresh.registration || (attack.refused_by_design & kRegistration) != 0;
    const bool link = fresh.link || (attack.refused_by_design & kLink) != 0;
    const bool throughout = got.polls.all() && got.offers.all() && got.lines.all() && (got.sign_ins.all() || sign_in_by_design);
    all = all && steps && up && offer && chat && (signs_in || sign_in_by_design) && fresh.offer && fresh.chat && registration &&
          link && throughout && peak_space < kPeakSpaceBound;
  }
  std::printf("%s\n", all ? "every attack: service up, peak address space under 496 MiB, every normal request answered throughout "
                            "and every fresh one after, but where a stated bound refuses it"
                          : "some attack was NOT withstood (see above)");
  return all ? 0 : 1;
}
