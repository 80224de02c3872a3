// Prints packets made by an independent MQTT encoder, one "name level hex" line each.
const mqtt = require('mqtt-packet');

const packets = [
  ['connect_v311', 4, {
    cmd: 'connect', protocolId: 'MQTT', protocolVersion: 4, clean: true, clientId: 'c1',
    keepalive: 60, username: 'u', password: Buffer.from('pw'),
    will: {topic: 'w/t', payload: Buffer.from('bye'), qos: 1, retain: true},
  }],
  ['connect_v31', 3, {
    cmd: 'connect', protocolId: 'MQIsdp', protocolVersion: 3, clean: false, clientId: 'old',
    keepalive: 10,
  }],
  ['connect_v5', 5, {
    cmd: 'connect', protocolId: 'MQTT', protocolVersion: 5, clean: true, clientId: 'c5',
    keepalive: 30, properties: {sessionExpiryInterval: 120, receiveMaximum: 10,
                                userProperties: {k: 'v'}},
    will: {topic: 'w', payload: Buffer.from('x'), qos: 2, retain: false,
           properties: {willDelayInterval: 5, contentType: 'text/plain'}},
  }],
  ['connack_v311', 4, {cmd: 'connack', sessionPresent: true, returnCode: 5}],
  ['connack_v5', 5, {cmd: 'connack', sessionPresent: false, reasonCode: 0,
                     properties: {topicAliasMaximum: 8, assignedClientIdentifier: 'gen'}}],
  ['publish_v311', 4, {cmd: 'publish', topic: 'a/b', payload: Buffer.from('hello'), qos: 1,
                       messageId: 42, retain: true, dup: true}],
  ['publish_v5', 5, {cmd: 'publish', topic: 's', payload: Buffer.from([0, 1, 2]), qos: 2,
                     messageId: 7, properties: {payloadFormatIndicator: true,
                     messageExpiryInterval: 300, responseTopic: 'r',
                     correlationData: Buffer.from('cd'), subscriptionIdentifier: 3}}],
  ['puback_v311', 4, {cmd: 'puback', messageId: 9}],
  ['puback_v5', 5, {cmd: 'puback', messageId: 9, reasonCode: 16}],
  ['pubrel_v5', 5, {cmd: 'pubrel', messageId: 11, reasonCode: 0x92,
                    properties: {reasonString: 'gone'}}],
  ['subscribe_v311', 4, {cmd: 'subscribe', messageId: 3,
                         subscriptions: [{topic: 'a/+', qos: 1}, {topic: '#', qos: 2}]}],
  ['subscribe_v5', 5, {cmd: 'subscribe', messageId: 4, properties: {subscriptionIdentifier: 6},
                       subscriptions: [{topic: 'x', qos: 1, nl: true, rap: true, rh: 2}]}],
  ['suback_v5', 5, {cmd: 'suback', messageId: 4, granted: [1, 0x80]}],
  ['unsubscribe_v311', 4, {cmd: 'unsubscribe', messageId: 5, unsubscriptions: ['a', 'b/c']}],
  ['unsuback_v5', 5, {cmd: 'unsuback', messageId: 5, granted: [0, 17]}],
  ['pingreq_v311', 4, {cmd: 'pingreq'}],
  ['disconnect_v5', 5, {cmd: 'disconnect', reasonCode: 0x8E,
                        properties: {sessionExpiryInterval: 0}}],
  ['auth_v5', 5, {cmd: 'auth', reasonCode: 0x18,
                  properties: {authenticationMethod: 'SCRAM', authenticationData: Buffer.from('d')}}],
];

for (const [name, level, packet] of packets) {
  const bytes = mqtt.generate(packet, {protocolVersion: level});
  console.log(name + ' ' + level + ' ' + bytes.toString('hex'));
}
