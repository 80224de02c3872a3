/*
 * Turns an MQTT property block into a Props value and back. Decoding cuts the block out of the
 * caller's reader by its length, then takes one identifier at a time and lets a switch pick the
 * field and the wire type, stopping at the first error. Encoding collects the present fields in
 * identifier order before writing length and contents. The two identifier tables are separate, so
 * a new property needs an entry in both.
 */
#include "kvoril_mqtt/props.h"

namespace kvoril_mqtt::props {
namespace {

using codec::DecodeError;

DecodeError duplicate() { return DecodeError::malformed("duplicate property"); }

// Reads one value into an optional field; a field already present is a duplicate.
template <class T, class ReadFn>
DecodeResult<void> read_once(std::optional<T>& field, ReadFn&& read) {
  // The value is read before the duplicate check, so a repeated property that is also cut short
  // reports the read error: in 02 00 00 00 01 02 00 00 the second expiry is incomplete, not a
  // duplicate.
  auto v = read();
  if (!v) return std::unexpected(v.error());
  if (field) return std::unexpected(duplicate());
  field = std::move(*v);
  return {};
}

// Stores the value of property `id` in its field. Zero is refused for 11, 33 and 39 only; no other
// numeric range is checked here, so payload format 2 or topic alias 0 is accepted.
DecodeResult<void> read_one(Reader& r, std::uint8_t id, Props& p) {
  auto byte = [&] { return r.u8(); };
  auto two = [&] { return r.u16(); };
  auto four = [&] { return r.u32(); };
  auto text = [&] { return r.string(); };
  auto bin = [&] { return r.binary(); };
  switch (id) {
    case 1:
      return read_once(p.payload_format, byte);
    case 2:
      return read_once(p.message_expiry, four);
    case 3:
      return read_once(p.content_type, text);
    case 8:
      return read_once(p.response_topic, text);
    case 9:
      return read_once(p.correlation_data, bin);
    case 11: {
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      if (*v == 0) return std::unexpected(DecodeError::malformed("subscription id 0"));
      p.subscription_ids.push_back(*v);
      return {};
    }
    case 17:
      return read_once(p.session_expiry, four);
    case 18:
      return read_once(p.assigned_client_id, text);
    case 19:
      return read_once(p.server_keep_alive, two);
    case 21:
      return read_once(p.auth_method, text);
    case 22:
      return read_once(p.auth_data, bin);
    case 23:
      return read_once(p.request_problem_info, byte);
    case 24:
      return read_once(p.will_delay, four);
    case 25:
      return read_once(p.request_response_info, byte);
    case 26:
      return read_once(p.response_info, text);
    case 28:
      return read_once(p.server_reference, text);
    case 31:
      return read_once(p.reason_string, text);
    case 33: {
      auto v = r.u16();
      if (!v) return std::unexpected(v.error());
      if (*v == 0) return std::unexpected(DecodeError::malformed("receive maximum 0"));
      // The value is already consumed, so the lambda just hands it over for the duplicate check.
      // Zero was refused first: 10 followed by 0 reports the zero, not the duplicate.
      return read_once(p.receive_maximum, [&] { return v; });
    }
    case 34:
      return read_once(p.topic_alias_maximum, two);
    case 35:
      return read_once(p.topic_alias, two);
    case 36:
      return read_once(p.maximum_qos, byte);
    case 37:
      return read_once(p.retain_available, byte);
    case 38: {
      auto name = r.string();
      if (!name) return std::unexpected(name.error());
      auto value = r.string();
      if (!value) return std::unexpected(value.error());
      p.user_properties.emplace_back(std::move(*name), std::move(*value));
      return {};
    }
    case 39: {
      auto v = r.u32();
      if (!v) return std::unexpected(v.error());
      if (*v == 0) return std::unexpected(DecodeError::malformed("maximum packet size 0"));
      return read_once(p.maximum_packet_size, [&] { return v; });
    }
    case 40:
      return read_once(p.wildcard_sub_available, byte);
    case 41:
      return read_once(p.sub_ids_available, byte);
    case 42:
      return read_once(p.shared_sub_available, byte);
    default:
      // A value's size follows from its identifier alone, so an unknown property cannot be skipped
      // and ends the decode.
      return std::unexpected(DecodeError::malformed("unknown property id"));
  }
}

// The field's C++ type picks the overload and with it the wire form, so changing a field's type in
// Props changes its encoding. An absent field writes nothing, not even its identifier.
void put(std::vector<std::uint8_t>& out, std::uint8_t id, const std::optional<std::uint8_t>& v) {
  if (!v) return;
  out.push_back(id);
  out.push_back(*v);
}
void put(std::vector<std::uint8_t>& out, std::uint8_t id, const std::optional<std::uint16_t>& v) {
  if (!v) return;
  out.push_back(id);
  codec::put_u16(out, *v);
}
void put(std::vector<std::uint8_t>& out, std::uint8_t id, const std::optional<std::uint32_t>& v) {
  if (!v) return;
  out.push_back(id);
  codec::put_u32(out, *v);
}
void put(std::vector<std::uint8_t>& out, std::uint8_t id, const std::optional<std::string>& v) {
  if (!v) return;
  out.push_back(id);
  codec::put_string(out, *v);
}
void put(std::vector<std::uint8_t>& out, std::uint8_t id,
         const std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return;
  out.push_back(id);
  codec::put_binary(out, *v);
}

}  // namespace

DecodeResult<Props> Props::decode(Reader& reader) {
  auto len = reader.varint();
  if (!len) return std::unexpected(len.error());
  auto block_bytes = reader.bytes(*len);
  if (!block_bytes) return std::unexpected(block_bytes.error());
  Props p;
  // Values are read from the block alone, so one that overruns the block fails even when the
  // packet has more bytes after it.
  Reader block(*block_bytes);
  while (!block.at_end()) {
    // The loop condition ensures a byte is left. The identifier is one plain byte: 0x80 is an
    // unknown id, not the start of a longer integer.
    std::uint8_t id = *block.u8();
    if (auto ok = read_one(block, id, p); !ok) return std::unexpected(ok.error());
  }
  return p;
}

void Props::encode(std::vector<std::uint8_t>& out) const {
  // The length goes first and its own size varies with the total, so the properties are collected
  // here before anything reaches `out`.
  std::vector<std::uint8_t> s;
  put(s, 1, payload_format);
  put(s, 2, message_expiry);
  put(s, 3, content_type);
  put(s, 8, response_topic);
  put(s, 9, correlation_data);
  for (std::uint32_t id : subscription_ids) {
    s.push_back(11);
    codec::put_varint(s, id);
  }
  put(s, 17, session_expiry);
  put(s, 18, assigned_client_id);
  put(s, 19, server_keep_alive);
  put(s, 21, auth_method);
  put(s, 22, auth_data);
  put(s, 23, request_problem_info);
  put(s, 24, will_delay);
  put(s, 25, request_response_info);
  put(s, 26, response_info);
  put(s, 28, server_reference);
  put(s, 31, reason_string);
  put(s, 33, receive_maximum);
  put(s, 34, topic_alias_maximum);
  put(s, 35, topic_alias);
  put(s, 36, maximum_qos);
  put(s, 37, retain_available);
  for (const auto& [name, value] : user_properties) {
    s.push_back(38);
    codec::put_string(s, name);
    codec::put_string(s, value);
  }
  put(s, 39, maximum_packet_size);
  put(s, 40, wildcard_sub_available);
  put(s, 41, sub_ids_available);
  put(s, 42, shared_sub_available);
  codec::put_varint(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// A field that is present but holds 0 or an empty string makes the set non-empty.
bool Props::is_empty() const { return *this == Props{}; }

}  // namespace kvoril_mqtt::props
