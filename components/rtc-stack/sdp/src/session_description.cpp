/*
 * Reads SDP text into a session description and writes one back as text. Reader goes through the
 * input line by line, checks each line's place by rank, and stores its value in the session or,
 * after the first m= line, in the latest media section. The first error ends the reading with no
 * description returned. marshal() writes the fields in the same order that the ranks demand, so a
 * change to one side must be matched on the other. Attribute values stay plain text here; the
 * lookup functions at the end only find them by key.
 */
#include "rtc/sdp/session_description.hpp"

#include <charconv>

namespace rtc::sdp {

namespace {

// RFC 8866 section 5: session-level lines in order, then media sections. A line type's rank must
// not fall below the rank of the line before it; the repeatable types may follow themselves.
int session_rank(char type) {
  switch (type) {
    case 'v': return 1;
    case 'o': return 2;
    case 's': return 3;
    case 'i': return 4;
    case 'u': return 5;
    case 'e': return 6;
    case 'p': return 7;
    case 'c': return 8;
    case 'b': return 9;
    case 't': return 10;
    case 'r': return 10;  // r= belongs to the t= before it
    case 'z': return 11;
    case 'k': return 12;
    case 'a': return 13;
    case 'm': return 14;
    default: return -1;
  }
}

// Types that are missing here, such as 't' or 's', give -1 and are refused inside a media section.
int media_rank(char type) {
  switch (type) {
    case 'm': return 0;
    case 'i': return 1;
    case 'c': return 2;
    case 'b': return 3;
    case 'k': return 4;
    case 'a': return 5;
    default: return -1;
  }
}

// A type that is not listed may occur once per section at most, since its second line would have
// the same rank as the first. Thus two c= lines in one media section are an error.
bool repeatable(char type) { return type == 'e' || type == 'p' || type == 'b' || type == 't' || type == 'r' || type == 'a'; }

// Doubled or trailing spaces give empty parts, and empty text gives one empty part. The callers'
// checks on the number of parts and on empty ones depend on this.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find(' ', pos);
    if (next == std::string_view::npos) next = text.size();
    out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Succeeds only if the whole text is a number that fits T: "12a", " 12", "+12" and an overflowing
// value all fail. The comparison with the end pointer is what catches trailing characters, as
// from_chars stops at them without an error.
template <class T>
bool read_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Holds the state of one pass over the text and is meant for a single run(). It borrows the text,
// which must stay alive until run() returns.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  base::Result<SessionDescription> run() {
    SessionDescription sd;
    // An empty timing list later means that no t= line was seen, so the list has to start empty
    // whatever the default is.
    sd.timing.clear();
    while (next_line()) {
      // The length test comes first so that line_[1] exists. A blank line fails here as well,
      // including one at the end of the text.
      if (line_.size() < 2 || line_[1] != '=') return fail("not a <type>=<value> line");
      ORV_TRY(read_line(line_[0], line_.substr(2), sd));
    }
    ORV_TRY(check_complete(sd));
    return sd;
  }

 private:
  // One <type>=<value> line: an m= line opens a media section, any other line goes to the section
  // it stands in, after its place in the order is checked.
  base::Status read_line(char type, std::string_view value, SessionDescription& sd) {
    // An m= line needs no rank check because it may follow any line of a complete session part or
    // of another media section.
    if (type == 'm') return start_media(value, sd);
    ORV_TRY(check_order(type));
    previous_ = type;
    if (media_ != nullptr) return read_media_line(type, value, *media_);
    return read_session_line(type, value, sd);
  }

  // The order rule of session_rank() and media_rank() within the current section.
  base::Status check_order(char type) {
    const int r = media_ != nullptr ? media_rank(type) : session_rank(type);
    if (r < 0) return fail(std::string("unexpected '") + type + "=' line");
    // The rank alone would let r= follow an earlier type such as b=, since 10 is above 9. This
    // check ensures that there is a time description for the repeat to belong to.
    if (type == 'r' && previous_ != 't' && previous_ != 'r') return fail("'r=' without a 't=' before it");
    // After c= with rank 8, an i= with rank 4 is out of order, and so is a second c=. As t= and r=
    // share rank 10 and both repeat, a sequence t, r, t, r passes.
    if (r < rank_ || (r == rank_ && !repeatable(type))) {
      return fail(std::string("'") + type + "=' line out of order");
    }
    rank_ = r;
    return {};
  }

  base::Status start_media(std::string_view value, SessionDescription& sd) {
    // Once a media section is open, no session line can be read any more, so the required ones
    // must all be there by now.
    if (!seen_v_ || !seen_o_ || !seen_s_ || sd.timing.empty()) return fail("media section before the session lines");
    // Growing the list may move the earlier sections, which would leave an old pointer dangling.
    // That does no harm because media_ is set anew on each append and nothing else appends while
    // reading.
    media_ = &sd.media.emplace_back();
    ORV_TRY(read_media_name(value, media_->media_name));
    // Starts the order afresh: the media ranks begin at 0, so the high rank reached by the
    // previous section must not carry over.
    rank_ = 0;
    previous_ = 'm';
    return {};
  }

  // A session-level line other than m=, its order already checked. The value readers may leave a
  // half-read entry behind when they fail, since a failure discards the whole description.
  base::Status read_session_line(char type, std::string_view value, SessionDescription& sd) {
    switch (type) {
      case 'v':
        if (!read_number(value, sd.version)) return fail("bad version");
        seen_v_ = true;
        return {};
      case 'o':
        ORV_TRY(read_origin(value, sd.origin));
        seen_o_ = true;
        return {};
      case 's':
        sd.session_name = std::string(value);
        seen_s_ = true;
        return {};
      case 'i': sd.information = std::string(value); return {};
      case 'u': sd.uri = std::string(value); return {};
      case 'e': sd.emails.emplace_back(value); return {};
      case 'p': sd.phones.emplace_back(value); return {};
      // The entry is added before its value is read, which also marks the t= line as seen.
      case 't': return read_timing(value, sd.timing.emplace_back());
      case 'r': sd.timing.back().repeats.emplace_back(value); return {};  // check_order() saw the t= before it
      case 'z': sd.time_zones = std::string(value); return {};
      // Leaves c=, b=, k= and a= to the reader shared with media sections.
      default: return read_section_line(type, value, sd);
    }
  }

  // start_media() makes the same demands, but a description without media sections never gets
  // there, so they are tested again at the end of the text.
  base::Status check_complete(const SessionDescription& sd) const {
    if (!seen_v_) return base::invalid_input("sdp: missing 'v=' line");
    if (!seen_o_) return base::invalid_input("sdp: missing 'o=' line");
    if (!seen_s_) return base::invalid_input("sdp: missing 's=' line");
    if (sd.timing.empty()) return base::invalid_input("sdp: missing 't=' line");
    return {};
  }

  // Puts the next line, without its ending, into line_ and returns false at the end of the text.
  // Both LF and CRLF are accepted, and the last line may lack an ending.
  bool next_line() {
    while (pos_ < text_.size()) {
      std::size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      line_ = text_.substr(pos_, end - pos_);
      // Steps over the newline. After an unterminated last line this lands one past the size,
      // which the loop condition handles, and a final newline doesn't produce an extra empty line.
      pos_ = end + 1;
      ++line_number_;
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      return true;
    }
    return false;
  }

  // Adds the number of the current line, counted from 1, to the message. It suits errors found
  // while a line is being read, and check_complete() builds its messages without it.
  base::Error fail(const std::string& what) const {
    return base::invalid_input("sdp: line " + std::to_string(line_number_) + ": " + what);
  }

  base::Status read_origin(std::string_view value, Origin& o) const {
    auto parts = split_spaces(value);
    // The part count is tested first, so the indexing after it stays in range. The two numbers are
    // written into the origin as part of the condition, the texts only once all checks have
    // passed.
    if (parts.size() != 6 || parts[0].empty() || !read_number(parts[1], o.session_id) ||
        !read_number(parts[2], o.session_version) || parts[3].empty() || parts[4].empty() || parts[5].empty()) {
      return fail("bad origin");
    }
    o.username = std::string(parts[0]);
    o.network_type = std::string(parts[3]);
    o.address_type = std::string(parts[4]);
    o.unicast_address = std::string(parts[5]);
    return {};
  }

  base::Status read_connection(std::string_view value, ConnectionInfo& c) const {
    auto parts = split_spaces(value);
    // The address is kept as it stands, with any "/" suffix left in it.
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return fail("bad connection");
    c.network_type = std::string(parts[0]);
    c.address_type = std::string(parts[1]);
    c.address = std::string(parts[2]);
    return {};
  }

  base::Status read_bandwidth(std::string_view value, Bandwidth& b) const {
    auto colon = value.find(':');
    // "AS:128" gives type "AS" and value 128. A missing type, a missing colon or anything but a
    // plain number after the first colon is refused.
    if (colon == std::string_view::npos || colon == 0 || !read_number(value.substr(colon + 1), b.value)) {
      return fail("bad bandwidth");
    }
    b.type = std::string(value.substr(0, colon));
    return {};
  }

  base::Status read_timing(std::string_view value, TimeDescription& t) const {
    auto parts = split_spaces(value);
    if (parts.size() != 2 || !read_number(parts[0], t.start) || !read_number(parts[1], t.stop)) {
      return fail("bad timing");
    }
    return {};
  }

  base::Status read_attribute(std::string_view value, Attribute& a) const {
    // Splits at the first colon only, so "fmtp:96 a:b" gives key "fmtp" and value "96 a:b".
    auto colon = value.find(':');
    if (colon == 0 || value.empty()) return fail("attribute without a name");
    if (colon == std::string_view::npos) {
      a.key = std::string(value);
      // No colon means no value, whereas "x:" gives an empty value. The difference is kept so that
      // write_attributes() can restore the colon.
      a.value.reset();
    } else {
      a.key = std::string(value.substr(0, colon));
      a.value = std::string(value.substr(colon + 1));
    }
    return {};
  }

  // "audio 9/2 RTP/AVP 0 8" gives media "audio", port 9, port count 2, protocols "RTP" and "AVP",
  // and formats "0" and "8". The list of formats may be empty.
  base::Status read_media_name(std::string_view value, MediaName& m) const {
    auto parts = split_spaces(value);
    if (parts.size() < 3 || parts[0].empty()) return fail("bad media line");
    m.media = std::string(parts[0]);
    std::string_view port = parts[1];
    auto slash = port.find('/');
    if (slash != std::string_view::npos) {
      std::uint16_t count = 0;
      if (!read_number(port.substr(slash + 1), count)) return fail("bad media port");
      m.port_count = count;
      // Drops the count so that only the port itself is left for the number check that follows.
      port = port.substr(0, slash);
    }
    if (!read_number(port, m.port)) return fail("bad media port");
    m.protos.clear();
    std::string_view proto = parts[2];
    std::size_t pos = 0;
    while (pos <= proto.size()) {
      std::size_t next = proto.find('/', pos);
      if (next == std::string_view::npos) next = proto.size();
      // An empty piece comes from a leading, doubled or trailing slash, or from an empty protocol
      // field.
      if (next == pos) return fail("bad media protocol");
      m.protos.emplace_back(proto.substr(pos, next - pos));
      pos = next + 1;
    }
    m.formats.clear();
    for (std::size_t i = 3; i < parts.size(); ++i) {
      // A doubled or trailing space in the format list ends up here as an empty part.
      if (parts[i].empty()) return fail("bad media format");
      m.formats.emplace_back(parts[i]);
    }
    return {};
  }

  base::Status read_media_line(char type, std::string_view value, MediaDescription& m) const {
    if (type == 'i') {
      m.title = std::string(value);
      return {};
    }
    return read_section_line(type, value, m);
  }

  // The lines that the session and each media section carry alike.
  template <class Section>
  base::Status read_section_line(char type, std::string_view value, Section& section) const {
    switch (type) {
      // emplace() would overwrite an earlier connection, but the order check has already refused a
      // second c= line in the same section.
      case 'c': return read_connection(value, section.connection.emplace());
      case 'b': return read_bandwidth(value, section.bandwidths.emplace_back());
      case 'k': section.encryption_key = std::string(value); return {};
      case 'a': return read_attribute(value, section.attributes.emplace_back());
      default: return fail(std::string("unexpected '") + type + "=' line");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_number_ = 0;
  // The current line without its LF or CRLF, as a view into text_.
  std::string_view line_;
  int rank_ = 0;       // of the last line in the current section
  char previous_ = 0;  // type of the last line
  bool seen_v_ = false;
  bool seen_o_ = false;
  bool seen_s_ = false;
  MediaDescription* media_ = nullptr;  // the section being read; none while in the session part
};

// Lines are written with CRLF whichever ending the parsed text had, so marshalling text that used
// bare LF doesn't reproduce it byte for byte.
void write_line(std::string& out, char type, std::string_view value) {
  out.push_back(type);
  out.push_back('=');
  out.append(value);
  out.append("\r\n");
}

void write_attributes(std::string& out, const Attributes& attributes) {
  for (const auto& a : attributes) {
    out.append("a=").append(a.key);
    // An attribute with an empty value is written as "a=key:", one without a value as "a=key",
    // mirroring read_attribute().
    if (a.value) out.append(":").append(*a.value);
    out.append("\r\n");
  }
}

std::string connection_text(const ConnectionInfo& c) { return c.network_type + " " + c.address_type + " " + c.address; }

void write_bandwidths(std::string& out, const std::vector<Bandwidth>& bandwidths) {
  for (const auto& b : bandwidths) write_line(out, 'b', b.type + ":" + std::to_string(b.value));
}

// The inverse of read_media_name(): the port count appears only if it is set, so "9" doesn't turn
// into "9/1".
std::string media_name_text(const MediaName& name) {
  std::string text = name.media + " " + std::to_string(name.port);
  if (name.port_count) text += "/" + std::to_string(*name.port_count);
  text += " ";
  for (std::size_t i = 0; i < name.protos.size(); ++i) {
    if (i > 0) text += "/";
    text += name.protos[i];
  }
  for (const auto& f : name.formats) text += " " + f;
  return text;
}

// The order of these calls has to follow media_rank(), or the parser would refuse the output.
void write_media(std::string& out, const MediaDescription& m) {
  write_line(out, 'm', media_name_text(m.media_name));
  if (m.title) write_line(out, 'i', *m.title);
  if (m.connection) write_line(out, 'c', connection_text(*m.connection));
  write_bandwidths(out, m.bandwidths);
  if (m.encryption_key) write_line(out, 'k', *m.encryption_key);
  write_attributes(out, m.attributes);
}

}  // namespace

// Returns the first match or null. The pointer goes stale when the attribute list is changed.
const Attribute* find_attribute(const Attributes& attributes, std::string_view key) {
  for (const auto& a : attributes) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

// Gives no value both for a missing attribute and for one without a value; has_attribute() tells
// the two apart. The view points into the attribute's own string.
std::optional<std::string_view> attribute_value(const Attributes& attributes, std::string_view key) {
  const Attribute* a = find_attribute(attributes, key);
  if (a == nullptr || !a->value) return std::nullopt;
  return std::string_view(*a->value);
}

bool has_attribute(const Attributes& attributes, std::string_view key) { return find_attribute(attributes, key) != nullptr; }

base::Result<SessionDescription> parse(std::string_view text) { return Reader(text).run(); }

// The lines follow session_rank(), with v=, o= and s= written unconditionally because the parser
// requires them.
std::string SessionDescription::marshal() const {
  std::string out;
  // A rough estimate that only saves reallocations: 4 session attributes and 2 media sections
  // reserve 256 + 64 * (4 + 32) = 2560 bytes. A longer result still grows as usual.
  out.reserve(256 + 64 * (attributes.size() + media.size() * 16));
  write_line(out, 'v', std::to_string(version));
  write_line(out, 'o',
             origin.username + " " + std::to_string(origin.session_id) + " " + std::to_string(origin.session_version) +
                 " " + origin.network_type + " " + origin.address_type + " " + origin.unicast_address);
  write_line(out, 's', session_name);
  if (information) write_line(out, 'i', *information);
  if (uri) write_line(out, 'u', *uri);
  for (const auto& e : emails) write_line(out, 'e', e);
  for (const auto& p : phones) write_line(out, 'p', p);
  if (connection) write_line(out, 'c', connection_text(*connection));
  write_bandwidths(out, bandwidths);
  // Each t= is followed by its own r= lines, since the parser attaches a repeat to the latest time
  // description. An empty list writes no t= line, and parse() would refuse such text.
  for (const auto& t : timing) {
    write_line(out, 't', std::to_string(t.start) + " " + std::to_string(t.stop));
    for (const auto& r : t.repeats) write_line(out, 'r', r);
  }
  if (time_zones) write_line(out, 'z', *time_zones);
  if (encryption_key) write_line(out, 'k', *encryption_key);
  write_attributes(out, attributes);
  for (const auto& m : media) write_media(out, m);
  return out;
}

SessionDescription jsep_session(std::uint64_t session_id, std::uint64_t session_version) {
  SessionDescription sd;
  sd.origin.session_id = session_id;
  sd.origin.session_version = session_version;
  // Adds one default time description, so that the marshalled text has the t= line that the parser
  // requires.
  sd.timing.push_back({});
  return sd;
}

}  // namespace rtc::sdp
