// Address-validation providers for tests, built through a factory like the
// real ones and recording what they were asked.
//
//   addressvalidation::FakeServices fakes;
//   fakes.Set("NOMINATIM", FakeFinding(praha));
//   fakes.Set("GOOGLE", FakeOf(FakeKind::kSlow));   // waits until its context ends
//   deps.NewAddressService = fakes.Factory();
//   ... run ...
//   fakes.Calls("NOMINATIM");   // {"IsAvailable", "Validate Dlouhá, Praha", "Close"}
//
// A name without a spec fails to build with "no fake provider for <name>".
// Every fake wraps its look-up in BuildValidationResult, so an ended
// context fails it at once. All calls may come from any task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/time.h"
#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation {

enum class FakeKind {
  kFound,        // finds Address
  kNotFound,     // finds nothing
  kError,        // fails with ErrorText
  kUnavailable,  // IsAvailable is false
  kSlow,         // waits until its context ends and fails with the context's error
  kBuildError,   // the factory fails with ErrorText
};

struct FakeServiceSpec {
  FakeKind Kind = FakeKind::kNotFound;
  document::Address Address;             // kFound
  std::string ErrorText = "service error";  // kError, kBuildError
  std::string ProviderName;              // Name(); empty: the configured name
};

// Specs in one call: a fake that finds `address`, and one of another kind.
FakeServiceSpec FakeFinding(document::Address address, std::string providerName = "");
FakeServiceSpec FakeOf(FakeKind kind, std::string errorText = "service error");

// One Validate call as the fake saw it.
struct FakeValidation {
  std::string Query;
  std::string Country;
  bool ContextDoneAtEntry = false;
  lib::Duration Waited{};  // steady time spent in the call
  // From the call's entry to the deadline of the context the service was
  // given (its own bound or what was left of the caller's); none without.
  std::optional<lib::Duration> Budget;
};

// One build through the factory.
struct FakeBuild {
  std::string Name;
  ServiceConfig Config;
  std::string Folder;
};

class FakeServices {
 public:
  FakeServices();
  void Set(const std::string& name, FakeServiceSpec spec);
  ServiceFactory Factory() const;

  std::vector<FakeBuild> Builds() const;
  // "IsAvailable", "Validate <query>" and "Close", in order, of every
  // provider built under `name`.
  std::vector<std::string> Calls(std::string_view name) const;
  std::vector<FakeValidation> Validations(std::string_view name) const;
  int Closes() const;

  // What the factory and the fakes it built share.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestova::addressvalidation
