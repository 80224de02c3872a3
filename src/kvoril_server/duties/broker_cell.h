#pragma once
// The context's set-once broker cell: the MQTT broker as the change-stream tailer sees it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "kvoril_storage/bytes.h"

namespace kvoril_server::shared {

class Broker {
 public:
  virtual ~Broker() = default;
  // QoS 0, retain off, no publisher.
  virtual void publish(std::string_view topic, kvoril_storage::SharedBytes payload) = 0;
  // How many clients a message on `topic` would reach through plain subscriptions.
  virtual std::size_t subscribers(std::string_view topic) = 0;
};

class BrokerCell {
 public:
  // The first broker set stays; false when one was set already.
  bool set(std::shared_ptr<Broker> broker) {
    std::lock_guard lock(mu_);
    if (broker_ != nullptr) return false;
    broker_ = std::move(broker);
    return true;
  }
  std::shared_ptr<Broker> get() const {
    std::lock_guard lock(mu_);
    return broker_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Broker> broker_;
};

}  // namespace kvoril_server::shared
