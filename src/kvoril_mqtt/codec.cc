/*
 * Translates MQTT control packets between wire bytes and the Packet variant. decode() checks the
 * header's flag bits, sets a Decoder on the body and picks a method by type number; the first
 * field that fails ends the call with its error. encode() visits the variant with an Encoder,
 * which fills a separate body and returns the header byte, then joins header, length and body.
 * Both directions carry a v5 flag that decides whether property blocks and reason bytes exist, and
 * CONNECT replaces it with its own level.
 */
#include "kvoril_mqtt/codec.h"

#include <cstring>

#include "kvoril_mqtt/topic.h"

namespace kvoril_mqtt::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

DecodeError malformed(std::string_view text) { return DecodeError::malformed(text); }

// The body decoder of one packet: a cursor, the whole body for payload views, the version.
struct Decoder {
  Reader r;
  // A reference, so the buffer handle given to the constructor must outlive the Decoder; decode()
  // keeps it as its own parameter.
  const SharedBuffer& body;
  // Starts from the caller's version; connect() overwrites it once the protocol level is read.
  bool v5;

  // Recovers the offset by pointer subtraction, so the span must point into this same body and not
  // into a copy. Offset and length are kept in 32 bits.
  SharedBytes view(std::span<const std::uint8_t> part) const {
    auto start = static_cast<std::uint32_t>(part.data() - body->data());
    return SharedBytes(body, start, static_cast<std::uint32_t>(part.size()));
  }

  // Before 5.0 there is no property block, so nothing is consumed and the cursor stays on the next
  // field.
  DecodeResult<Props> props() {
    if (!v5) return Props{};
    return Props::decode(r);
  }

  // Refuses id 0. codes_ack() reads its id directly instead, so SUBACK and UNSUBACK decode with id
  // 0.
  DecodeResult<std::uint16_t> packet_id() {
    auto id = r.u16();
    if (!id) return id;
    if (*id == 0) return std::unexpected(malformed("packet id 0"));
    return id;
  }

  // Under 5.0 a reason byte may follow, and properties after it.
  DecodeResult<void> reason_tail(std::uint8_t& reason, Props& props);
  DecodeResult<Packet> connect();
  DecodeResult<Packet> connack();
  DecodeResult<Packet> publish(std::uint8_t flags);
  template <class A>
  DecodeResult<Packet> ack();
  DecodeResult<Packet> subscribe();
  template <class A>
  DecodeResult<Packet> codes_ack();
  DecodeResult<Packet> unsubscribe();
  DecodeResult<Packet> disconnect();
  DecodeResult<Packet> auth();
};

// Declares var in the enclosing scope and returns the error early if it holds one; afterwards *var
// is the value. It expands to several statements, so it needs a braced block and a name not yet
// used in that scope.
#define KV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())

DecodeResult<Packet> Decoder::connect() {
  KV_TRY(name, r.string());
  KV_TRY(level, r.u8());
  ProtocolVersion version;
  // Name and level are matched as a pair: "MQTT" with level 3 is refused, although level 3 is
  // valid with "MQIsdp".
  if (*name == "MQTT" && *level == 4) {
    version = ProtocolVersion::V311;
  } else if (*name == "MQTT" && *level == 5) {
    version = ProtocolVersion::V5;
  } else if (*name == "MQIsdp" && *level == 3) {
    version = ProtocolVersion::V31;
  } else {
    return std::unexpected(DecodeError::unsupported_protocol(*level));
  }
  // Must come before the first props() call, since the caller's version may be absent or differ
  // from the level just read.
  v5 = version == ProtocolVersion::V5;
  KV_TRY(flags, r.u8());
  // Flag byte 0x1C has the will bit 0x04 set and (0x1C >> 3) & 3 = 3, so it is refused as QoS 3
  // below.
  std::uint8_t will_qos = (*flags >> 3) & 3;
  bool has_will = (*flags & 0x04) != 0;
  bool will_retain = (*flags & 0x20) != 0;
  bool has_password = (*flags & 0x40) != 0;
  bool has_username = (*flags & 0x80) != 0;
  if (*flags & 0x01) return std::unexpected(malformed("CONNECT reserved flag"));
  if (will_qos == 3) return std::unexpected(malformed("QoS 3"));
  if (!has_will && (will_qos != 0 || will_retain)) {
    return std::unexpected(malformed("will flags without will"));
  }
  // Under 3.1.x a password needs a user name; 5.0 lets it stand alone.
  if (!v5 && has_password && !has_username) {
    return std::unexpected(malformed("password without username"));
  }
  KV_TRY(keep_alive, r.u16());
  Connect c;
  c.version = version;
  c.keep_alive = *keep_alive;
  c.clean_start = (*flags & 0x02) != 0;
  // The trailing underscore keeps the local from hiding props() inside its own initializer.
  KV_TRY(props_, props());
  c.props = std::move(*props_);
  KV_TRY(client_id, r.string());
  c.client_id = std::move(*client_id);
  // The remaining fields carry no tags: the flag bits alone say which are present, and they follow
  // in the fixed order will, user name, password.
  if (has_will) {
    Will w;
    KV_TRY(will_props, props());
    w.props = std::move(*will_props);
    KV_TRY(topic, r.string());
    if (!topic::validate_name(*topic)) return std::unexpected(malformed("will topic"));
    w.topic = std::move(*topic);
    KV_TRY(payload, r.binary_view());
    // The payload stays a view of the packet body, while the password further down goes into a
    // vector of its own.
    w.payload = view(*payload);
    w.retain = will_retain;
    w.qos = will_qos;
    c.will = std::move(w);
  }
  if (has_username) {
    KV_TRY(user, r.string());
    c.username = std::move(*user);
  }
  if (has_password) {
    KV_TRY(password, r.binary());
    c.password = std::move(*password);
  }
  return Packet(Box<Connect>(std::move(c)));
}

DecodeResult<Packet> Decoder::connack() {
  KV_TRY(ack_flags, r.u8());
  // Bit 0 is session present; the other seven bits must be zero.
  if (*ack_flags > 1) return std::unexpected(malformed("connack flags"));
  KV_TRY(code, r.u8());
  KV_TRY(p, props());
  return Packet(Connack{*ack_flags == 1, *code, std::move(*p)});
}

// The fixed header's low four bits hold DUP, QoS and RETAIN: 0x3A has flags 1010, which is DUP
// set, QoS 1 and RETAIN clear. They are checked before the body is read.
DecodeResult<Packet> Decoder::publish(std::uint8_t flags) {
  Publish p;
  p.qos = (flags >> 1) & 3;
  p.dup = (flags & 0x08) != 0;
  p.retain = (flags & 0x01) != 0;
  if (p.qos == 3) return std::unexpected(malformed("QoS 3"));
  if (p.dup && p.qos == 0) return std::unexpected(malformed("DUP on QoS 0"));
  KV_TRY(topic, r.string());
  p.topic = std::move(*topic);
  if (p.qos > 0) {
    KV_TRY(id, packet_id());
    p.packet_id = *id;
  }
  KV_TRY(props_, props());
  p.props = std::move(*props_);
  // Can be judged only after the properties are read. Under 3.1.x those are empty, so an empty
  // topic is refused there.
  if (p.topic.empty() && !p.props.topic_alias) {
    return std::unexpected(malformed("empty topic without alias"));
  }
  // The payload has no length of its own and takes whatever is left, so it must be read last.
  p.payload = view(r.rest());
  return Packet(std::move(p));
}

// Both parts are optional, and a part that is missing leaves the caller's default in place. It
// reads properties without looking at v5, so callers must have established 5.0 first.
DecodeResult<void> Decoder::reason_tail(std::uint8_t& reason, Props& props) {
  if (r.at_end()) return {};
  // Dereferenced unchecked because at_end() has just shown that a byte is there.
  reason = *r.u8();
  if (r.at_end()) return {};
  KV_TRY(p, Props::decode(r));
  props = std::move(*p);
  return {};
}

template <class A>
DecodeResult<Packet> Decoder::ack() {
  A a;
  KV_TRY(id, packet_id());
  a.packet_id = *id;
  // Under 3.1.x bytes after the id stay unread here, and decode() reports them as trailing.
  if (v5) {
    KV_TRY(tail, reason_tail(a.reason, a.props));
  }
  return Packet(std::move(a));
}

DecodeResult<Packet> Decoder::subscribe() {
  Subscribe s;
  KV_TRY(id, packet_id());
  s.packet_id = *id;
  KV_TRY(p, props());
  s.props = std::move(*p);
  // Filters have no count; they run to the end of the body, so a body cut inside a pair fails in
  // one of the two reads.
  while (!r.at_end()) {
    KV_TRY(filter, r.string());
    KV_TRY(options, r.u8());
    std::uint8_t o = *options;
    SubOpts opts;
    if (!v5) {
      if (o > 3) return std::unexpected(malformed("subscribe QoS reserved bits"));
      if (o == 3) return std::unexpected(malformed("QoS 3"));
      opts.qos = o;
    } else {
      // For the 5.0 byte 0x2E: QoS is 2, bits 0x04 and 0x08 set no_local and rap, and (0x2E >> 4)
      // & 3 gives rh 2.
      if (o >= 64) return std::unexpected(malformed("subscription option reserved bits"));
      if (((o >> 4) & 3) == 3) return std::unexpected(malformed("retain handling 3"));
      if ((o & 3) == 3) return std::unexpected(malformed("QoS 3"));
      opts.qos = o & 3;
      opts.no_local = (o & 0x04) != 0;
      opts.rap = (o & 0x08) != 0;
      opts.rh = (o >> 4) & 3;
    }
    s.filters.emplace_back(std::move(*filter), opts);
  }
  if (s.filters.empty()) return std::unexpected(malformed("SUBSCRIBE with no filters"));
  return Packet(std::move(s));
}

template <class A>
DecodeResult<Packet> Decoder::codes_ack() {
  A a;
  KV_TRY(id, r.u16());
  a.packet_id = *id;
  KV_TRY(p, props());
  a.props = std::move(*p);
  // The codes are the rest of the body, taken as they are at every version; an empty list is
  // accepted.
  auto rest = r.rest();
  a.codes.assign(rest.begin(), rest.end());
  return Packet(std::move(a));
}

DecodeResult<Packet> Decoder::unsubscribe() {
  Unsubscribe u;
  KV_TRY(id, packet_id());
  u.packet_id = *id;
  KV_TRY(p, props());
  u.props = std::move(*p);
  while (!r.at_end()) {
    KV_TRY(filter, r.string());
    u.filters.push_back(std::move(*filter));
  }
  if (u.filters.empty()) return std::unexpected(malformed("UNSUBSCRIBE with no filters"));
  return Packet(std::move(u));
}

DecodeResult<Packet> Decoder::disconnect() {
  Disconnect d;
  if (v5) {
    KV_TRY(tail, reason_tail(d.reason, d.props));
  }
  return Packet(std::move(d));
}

DecodeResult<Packet> Decoder::auth() {
  if (!v5) return std::unexpected(malformed("AUTH before 5.0"));
  Auth a;
  KV_TRY(tail, reason_tail(a.reason, a.props));
  return Packet(std::move(a));
}

#undef KV_TRY

// --- encoding

void put_reason_tail(Bytes& b, std::uint8_t reason, const Props& props) {
  // Gives three forms: nothing, the reason alone, or reason and properties. A zero reason is still
  // written when properties follow, because reason_tail() reads the first byte as the reason.
  if (reason == 0 && props.is_empty()) return;
  b.push_back(reason);
  if (!props.is_empty()) props.encode(b);
}

// Visitor for std::visit: each overload appends the body to b and returns the complete
// fixed-header byte, flags included. Field order must mirror the matching Decoder method.
struct Encoder {
  Bytes& b;
  bool v5;

  void props(const Props& p) {
    if (v5) p.encode(b);
  }

  std::uint8_t operator()(const Box<Connect>& boxed) {
    const Connect& c = *boxed;
    // A CONNECT is laid out by the version stored in it, so this overload uses cv5 and leaves the
    // member v5 and props() alone.
    bool cv5 = c.version == ProtocolVersion::V5;
    switch (c.version) {
      case ProtocolVersion::V31:
        put_string(b, "MQIsdp");
        b.push_back(3);
        break;
      case ProtocolVersion::V311:
        put_string(b, "MQTT");
        b.push_back(4);
        break;
      case ProtocolVersion::V5:
        put_string(b, "MQTT");
        b.push_back(5);
        break;
    }
    std::uint8_t flags = 0;
    if (c.clean_start) flags |= 0x02;
    if (c.will) {
      // A will with QoS 2 gives 0x04 | 2 << 3 = 0x14.
      flags |= 0x04 | static_cast<std::uint8_t>((c.will->qos & 3) << 3);
      if (c.will->retain) flags |= 0x20;
    }
    if (c.password) flags |= 0x40;
    if (c.username) flags |= 0x80;
    b.push_back(flags);
    put_u16(b, c.keep_alive);
    if (cv5) c.props.encode(b);
    put_string(b, c.client_id);
    if (c.will) {
      if (cv5) c.will->props.encode(b);
      put_string(b, c.will->topic);
      put_binary(b, c.will->payload.as_bytes());
    }
    if (c.username) put_string(b, *c.username);
    if (c.password) put_binary(b, *c.password);
    return 0x10;
  }
  std::uint8_t operator()(const Connack& c) {
    b.push_back(c.session_present ? 1 : 0);
    b.push_back(c.code);
    props(c.props);
    return 0x20;
  }
  std::uint8_t operator()(const Publish& p) {
    std::uint8_t qos = p.qos & 3;
    std::uint8_t header = 0x30 | static_cast<std::uint8_t>(qos << 1);
    // DUP is dropped at QoS 0, a combination publish() refuses.
    if (qos > 0 && p.dup) header |= 0x08;
    if (p.retain) header |= 0x01;
    put_string(b, p.topic);
    // QoS 1 and 2 require an id on the wire, so an absent one is written as 1.
    if (qos > 0) put_u16(b, p.packet_id.value_or(1));
    props(p.props);
    auto payload = p.payload.as_bytes();
    b.insert(b.end(), payload.begin(), payload.end());
    return header;
  }
  template <int T>
  std::uint8_t operator()(const Ack<T>& a) {
    put_u16(b, a.packet_id);
    if (v5) put_reason_tail(b, a.reason, a.props);
    // PUBREL is the one acknowledgement with flags 0010; PUBACK, for example, is 4 << 4 = 0x40.
    return T == 6 ? 0x62 : static_cast<std::uint8_t>(T << 4);
  }
  std::uint8_t operator()(const Subscribe& s) {
    put_u16(b, s.packet_id);
    props(s.props);
    for (const auto& [filter, o] : s.filters) {
      put_string(b, filter);
      std::uint8_t byte = o.qos & 3;
      // Under 3.1.x the higher bits are reserved, so the other options are dropped and the QoS
      // alone is sent.
      if (v5) {
        byte |= static_cast<std::uint8_t>((o.no_local ? 4 : 0) | (o.rap ? 8 : 0) | (o.rh & 3) << 4);
      }
      b.push_back(byte);
    }
    return 0x82;
  }
  std::uint8_t operator()(const Suback& s) {
    put_u16(b, s.packet_id);
    props(s.props);
    b.insert(b.end(), s.codes.begin(), s.codes.end());
    return 0x90;
  }
  std::uint8_t operator()(const Unsubscribe& u) {
    put_u16(b, u.packet_id);
    props(u.props);
    for (const auto& f : u.filters) put_string(b, f);
    return 0xA2;
  }
  std::uint8_t operator()(const Unsuback& u) {
    put_u16(b, u.packet_id);
    // Under 3.1.x the body is the id alone and the codes are dropped, unlike SUBACK, which sends
    // its codes at every version.
    if (v5) {
      u.props.encode(b);
      b.insert(b.end(), u.codes.begin(), u.codes.end());
    }
    return 0xB0;
  }
  std::uint8_t operator()(const Pingreq&) { return 0xC0; }
  std::uint8_t operator()(const Pingresp&) { return 0xD0; }
  std::uint8_t operator()(const Disconnect& d) {
    if (v5) put_reason_tail(b, d.reason, d.props);
    return 0xE0;
  }
  std::uint8_t operator()(const Auth& a) {
    // Written without looking at v5; for earlier versions auth() refuses the resulting packet.
    put_reason_tail(b, a.reason, a.props);
    return 0xF0;
  }
};

}  // namespace

SharedBuffer body_of(std::span<const std::uint8_t> bytes) {
  // Empty bodies (PINGREQ, most acknowledgements) share one buffer instead of allocating.
  static const SharedBuffer kEmpty = std::make_shared<kvoril_storage::bytes::Buffer>(0);
  if (bytes.empty()) return kEmpty;
  auto buf = std::make_shared<kvoril_storage::bytes::Buffer>(bytes.size());
  std::memcpy(buf->data(), bytes.data(), bytes.size());
  return buf;
}

DecodeResult<Packet> decode(std::uint8_t header, SharedBuffer body,
                            std::optional<ProtocolVersion> version) {
  int type = header >> 4;
  std::uint8_t flags = header & 0x0F;
  // Flags are tested before the reserved type, so header 0x01 reports bad flags and 0x00 the
  // reserved type. PUBLISH checks its own flags.
  if (type != 3) {
    std::uint8_t expected = (type == 6 || type == 8 || type == 10) ? 2 : 0;
    if (flags != expected) return std::unexpected(malformed("reserved fixed-header flags"));
  }
  if (type == 0) return std::unexpected(malformed("reserved packet type"));
  // A null body counts as an empty one, since the next line dereferences it.
  if (!body) body = body_of({});
  Decoder d{Reader(std::span<const std::uint8_t>(body->data(), body->size())), body,
            version == ProtocolVersion::V5};
  // Placeholder: four bits give types 0 to 15, 0 has already returned, and each remaining type
  // either assigns out or returns.
  DecodeResult<Packet> out = std::unexpected(DecodeError::incomplete());
  switch (type) {
    case 1:
      out = d.connect();
      break;
    case 2:
      out = d.connack();
      break;
    case 3:
      // Skips the trailing-bytes check, as the payload has taken the rest.
      return d.publish(flags);
    case 4:
      out = d.ack<Puback>();
      break;
    case 5:
      out = d.ack<Pubrec>();
      break;
    case 6:
      out = d.ack<Pubrel>();
      break;
    case 7:
      out = d.ack<Pubcomp>();
      break;
    case 8:
      out = d.subscribe();
      break;
    case 9:
      out = d.codes_ack<Suback>();
      break;
    case 10:
      out = d.unsubscribe();
      break;
    case 11:
      out = d.codes_ack<Unsuback>();
      break;
    case 12:
      out = Packet(Pingreq{});
      break;
    case 13:
      out = Packet(Pingresp{});
      break;
    case 14:
      out = d.disconnect();
      break;
    case 15:
      out = d.auth();
      break;
  }
  // Applied to successful results only, so an earlier error is kept.
  if (out && !d.r.at_end()) return std::unexpected(malformed("trailing bytes"));
  return out;
}

void encode(const Packet& packet, ProtocolVersion version, std::vector<std::uint8_t>& out) {
  // The length precedes the body on the wire, so the body is built first. The 5 extra bytes below
  // are one header byte and up to four length bytes.
  Bytes body;
  std::uint8_t header = std::visit(Encoder{body, version == ProtocolVersion::V5}, packet);
  out.clear();
  out.reserve(body.size() + 5);
  out.push_back(header);
  put_varint(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace kvoril_mqtt::codec
