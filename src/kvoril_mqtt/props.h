#pragma once
// The properties of one MQTT 5.0 packet, CONNECT or will.
//
//   property block  property length (variable integer) | properties
//   property        identifier (1 byte) | value in the identifier's wire type
//
// Properties are written in increasing identifier order; Subscription Identifier (11) and User
// Property (38) repeat, one entry per list element, every other property occurs at most once.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_mqtt/wire.h"

namespace kvoril_mqtt::props {

using codec::DecodeResult;
using codec::Reader;

struct Props {
  std::optional<std::uint8_t> payload_format;                        // 1
  std::optional<std::uint32_t> message_expiry;                       // 2
  std::optional<std::string> content_type;                           // 3
  std::optional<std::string> response_topic;                         // 8
  std::optional<std::vector<std::uint8_t>> correlation_data;         // 9
  std::vector<std::uint32_t> subscription_ids;                       // 11, repeatable
  std::optional<std::uint32_t> session_expiry;                       // 17
  std::optional<std::string> assigned_client_id;                     // 18
  std::optional<std::uint16_t> server_keep_alive;                    // 19
  std::optional<std::string> auth_method;                            // 21
  std::optional<std::vector<std::uint8_t>> auth_data;                // 22
  std::optional<std::uint8_t> request_problem_info;                  // 23
  std::optional<std::uint32_t> will_delay;                           // 24
  std::optional<std::uint8_t> request_response_info;                 // 25
  std::optional<std::string> response_info;                          // 26
  std::optional<std::string> server_reference;                       // 28
  std::optional<std::string> reason_string;                          // 31
  std::optional<std::uint16_t> receive_maximum;                      // 33, never 0
  std::optional<std::uint16_t> topic_alias_maximum;                  // 34
  std::optional<std::uint16_t> topic_alias;                          // 35
  std::optional<std::uint8_t> maximum_qos;                           // 36
  std::optional<std::uint8_t> retain_available;                      // 37
  std::vector<std::pair<std::string, std::string>> user_properties;  // 38, repeatable
  std::optional<std::uint32_t> maximum_packet_size;                  // 39, never 0
  std::optional<std::uint8_t> wildcard_sub_available;                // 40
  std::optional<std::uint8_t> sub_ids_available;                     // 41
  std::optional<std::uint8_t> shared_sub_available;                  // 42

  // One property block at the reader's position; the reader moves past the whole block first.
  static DecodeResult<Props> decode(Reader& reader);
  // Appends the property length and the properties.
  void encode(std::vector<std::uint8_t>& out) const;
  bool is_empty() const;
  Props clone() const { return *this; }

  bool operator==(const Props&) const = default;
};

}  // namespace kvoril_mqtt::props

namespace kvoril_mqtt {
using props::Props;
}  // namespace kvoril_mqtt
