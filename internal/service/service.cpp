#include "internal/service/service.h"

namespace orva::service {
namespace {

namespace json = platform::json;

class service final : public Service {
 public:
  explicit service(const config::Config& cfg) : cfg_(cfg) {}

  std::map<std::string, json::Value> GetInfo() const override {
    json::Value features = json::Value::Array();
    for (const char* f :
         {"issue", "query", "batch-refresh", "revoke", "identity", "identity-revocations"}) {
      features.Push(json::Value::String(f));
    }
    return {
        {"api_version", json::Value::String("v1")},
        {"registry_name", json::Value::String("orva-local")},
        {"registry_version", json::Value::String("0.3")},
        {"supported_features", std::move(features)},
    };
  }

 private:
  [[maybe_unused]] const config::Config& cfg_;
};

}  // namespace

std::shared_ptr<Service> New(const config::Config& cfg) { return std::make_shared<service>(cfg); }

}  // namespace orva::service
