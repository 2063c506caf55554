/*
 * Builds scripted providers and logs what they are asked. FakeServices, its factories and the
 * fakes they build hold one State through shared pointers, so a factory or a fake may outlive the
 * FakeServices it came from. Set stores a spec, the factory copies it into a new fake, and the
 * fake appends its calls to the State. The accessors return copies taken under the same mutex.
 */
#include "server/addressvalidation/testing/fake_services.h"

#include <chrono>
#include <map>
#include <utility>

namespace kestova::addressvalidation {

struct FakeServices::State {
  mutable std::mutex mu;
  std::map<std::string, FakeServiceSpec, std::less<>> specs;  // guarded by mu
  std::vector<FakeBuild> builds;                              // guarded by mu
  std::vector<std::pair<std::string, std::string>> calls;     // (name, call), guarded by mu
  std::vector<std::pair<std::string, FakeValidation>> validations;  // guarded by mu
  int closes = 0;                                             // guarded by mu

  // Takes mu itself, so a caller must not hold it: std::mutex is not recursive.
  void Record(const std::string& name, std::string call) {
    std::lock_guard lock(mu);
    calls.emplace_back(name, std::move(call));
  }
};

namespace {

// Works on its own copy of the spec, which is why it reads spec_ without a lock and why a later
// Set affects only providers built afterwards.
class FakeService final : public Service {
 public:
  FakeService(std::shared_ptr<FakeServices::State> state, std::string name, FakeServiceSpec spec)
      : state_(std::move(state)), name_(std::move(name)), spec_(std::move(spec)) {}

  lib::Status Close() override {
    state_->Record(name_, "Close");
    // Locked only after Record has released the mutex.
    std::lock_guard lock(state_->mu);
    ++state_->closes;
    return {};
  }
  bool IsAvailable(const lib::ContextPtr&) override {
    state_->Record(name_, "IsAvailable");
    return spec_.Kind != FakeKind::kUnavailable;
  }
  std::string Name() const override { return spec_.ProviderName.empty() ? name_ : spec_.ProviderName; }
  ServiceType Type() const override { return ServiceType(kServiceTypeOnline); }

  ValidationAnswer ValidateWithCountry(const lib::ContextPtr& ctx, std::string_view query,
                                       std::string_view country) override {
    const auto start = std::chrono::steady_clock::now();
    FakeValidation seen{std::string(query), std::string(country), ctx->Done(), {}, {}};
    // A call whose context has ended already never reaches the service.
    if (auto deadline = ctx->Deadline()) seen.Budget = *deadline - start;
    // Logged before the look-up is tried, so a call with an ended context appears in Calls too.
    state_->Record(name_, "Validate " + std::string(query));
    // Capturing `seen` by reference is sound because the look-up runs, if at all, before
    // BuildValidationResult returns.
    ValidationAnswer a = BuildValidationResult(
        ctx, Name(), query, country,
        [this, &seen, start](const lib::ContextPtr& c, std::string_view, std::string_view)
            -> lib::Result<std::optional<document::Address>> {
          if (auto deadline = c->Deadline()) seen.Budget = *deadline - start;
          switch (spec_.Kind) {
            case FakeKind::kFound: {
              document::Address found = spec_.Address;
              // Set on a copy, so the spec's address stays as configured for the next call.
              found.Source = Name();
              return std::optional<document::Address>(std::move(found));
            }
            case FakeKind::kError:
              return lib::Error(spec_.ErrorText);
            case FakeKind::kSlow:
              // Blocks for as long as the context lives, so a test must pass one that ends.
              c->Wait();
              return c->Err().error();
            // Covers kNotFound, and also kUnavailable: such a fake, when asked anyway, finds
            // nothing.
            default:
              return std::optional<document::Address>();
          }
        });
    seen.Waited = std::chrono::steady_clock::now() - start;
    // The mutex is taken only now, so a slow fake does not hold up the others. A call still
    // waiting is thus in Calls but not yet in Validations.
    std::lock_guard lock(state_->mu);
    state_->validations.emplace_back(name_, std::move(seen));
    return a;
  }

 private:
  std::shared_ptr<FakeServices::State> state_;
  std::string name_;
  FakeServiceSpec spec_;
};

}  // namespace

FakeServiceSpec FakeFinding(document::Address address, std::string providerName) {
  FakeServiceSpec s;
  s.Kind = FakeKind::kFound;
  s.Address = std::move(address);
  s.ProviderName = std::move(providerName);
  return s;
}

FakeServiceSpec FakeOf(FakeKind kind, std::string errorText) {
  FakeServiceSpec s;
  s.Kind = kind;
  s.ErrorText = std::move(errorText);
  return s;
}

FakeServices::FakeServices() : state_(std::make_shared<State>()) {}

void FakeServices::Set(const std::string& name, FakeServiceSpec spec) {
  std::lock_guard lock(state_->mu);
  state_->specs[name] = std::move(spec);
}

ServiceFactory FakeServices::Factory() const {
  // The lambda captures this pointer and not `this`, which keeps the State alive for it.
  std::shared_ptr<State> state = state_;
  return [state](std::string_view name, const ServiceConfig& config,
                 const std::string& folder) -> lib::Result<ServicePtr> {
    std::lock_guard lock(state->mu);
    // Recorded before the spec is looked up, so failed builds are listed as well.
    state->builds.push_back({std::string(name), config, folder});
    auto it = state->specs.find(name);
    if (it == state->specs.end()) return lib::Error("no fake provider for " + std::string(name));
    if (it->second.Kind == FakeKind::kBuildError) return lib::Error(it->second.ErrorText);
    // The spec is copied while mu is still held, so a concurrent Set cannot change it halfway.
    return ServicePtr(std::make_unique<FakeService>(state, std::string(name), it->second));
  };
}

std::vector<FakeBuild> FakeServices::Builds() const {
  std::lock_guard lock(state_->mu);
  return state_->builds;
}

std::vector<std::string> FakeServices::Calls(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [n, call] : state_->calls)
    if (n == name) out.push_back(call);
  return out;
}

std::vector<FakeValidation> FakeServices::Validations(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  std::vector<FakeValidation> out;
  for (const auto& [n, v] : state_->validations)
    if (n == name) out.push_back(v);
  return out;
}

int FakeServices::Closes() const {
  std::lock_guard lock(state_->mu);
  return state_->closes;
}

}  // namespace kestova::addressvalidation
