// Service: the registry's certificate service, as the HTTP handlers see it.
//
// One Service is built at start over the configuration (and, as they arrive, the certificate
// store) and shared by every request thread; implementations are safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/json/value.h"

namespace orva::service {

class Service {
 public:
  virtual ~Service() = default;

  // The registry description served by GET /v1/info: api_version, registry_name,
  // registry_version and supported_features. A new map on every call; never fails.
  [[nodiscard]] virtual std::map<std::string, platform::json::Value> GetInfo() const = 0;
};

// The certificate service over `cfg`, which must outlive it.
[[nodiscard]] std::shared_ptr<Service> New(const config::Config& cfg);

}  // namespace orva::service
