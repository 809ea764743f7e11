// The service main routine: its progress lines, the storage it builds for each kind of service
// and provider, the latest state it hands over, every early return, the provider's lifetime,
// and the laziness of DynService and its operation; DynPlatformContext's forwarding.
#include "vando/service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream_test_support.h"
#include "temp_dir.h"
#include "vando/avro/value.h"
#include "vando/error/basic_error.h"
#include "vando/format/binary_format.h"
#include "vando/service/dyn_service.h"
#include "vando/service/platform_context.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/builtin_providers.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/service_storage.h"
#include "vando/storage/stream_errors.h"
#include "vando/sys/env_var.h"

namespace vando {
namespace {

using avro::AvroValue;
using schema::AvroSchema;
using service::DynPlatformContext;
using service::DynService;
using storage::DynamicStorageProvider;
using storage::NoStorage;
using types::FullyQualifiedName;
using types::ServiceConfiguration;
using Owned = storage::OwnedStream<AvroValue, AvroValue>;
using test::error_text;
using test::run;
using test::schema;
using test::TempDir;

// Dereferences the parse result unchecked, so the text must be a valid name.
types::Name name(std::string_view s) { return *types::Name::from_str(s); }

FullyQualifiedName fqn(std::string_view client, std::string_view project,
                       std::string_view service) {
  return {types::ClientName(name(client)), types::ProjectName(name(project)),
          types::ServiceName(name(service))};
}

// The three names reappear as 'alpha-beta-gamma' in the first progress line, so the two must
// change together. The Stream setting is passed to NoStorage services too: the storage they get
// follows the service's Storage type, not this field.
ServiceConfiguration config() {
  FullyQualifiedName n = fqn("alpha", "beta", "gamma");
  return {n.client,
          n.project,
          n.service,
          types::Storage::Stream,
          types::Privacy::Public,
          types::Periodicity::continuous(),
          types::PortNumber::none()};
}

// The service that every test service asks about from inside its main.
FullyQualifiedName other_service() { return fqn("delta", "epsilon", "zeta"); }

// Built on first use and kept until the program ends. The early-return cases hold references to
// the schema, which a value returned from here would not allow.
const AvroSchema& state_schema() {
  static const AvroSchema s =
      schema(R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})");
  return s;
}
const AvroSchema& output_schema() {
  static const AvroSchema s =
      schema(R"({"type":"record","name":"Out","fields":[{"name":"n","type":"long"}]})");
  return s;
}
// A state schema that no stored State resolves to: a field without a default.
const AvroSchema& incompatible_state_schema() {
  // Both records are called State, so the mismatch lies in the fields alone: stored data has
  // `count`, while this one asks for `label`.
  static const AvroSchema s =
      schema(R"({"type":"record","name":"State","fields":[{"name":"label","type":"string"}]})");
  return s;
}

// The field name must match state_schema(), as these values are pushed to streams opened with that
// schema.
AvroValue state(std::int64_t n) { return AvroValue::record({{"count", AvroValue::long_(n)}}); }
AvroValue out(std::int64_t n) { return AvroValue::record({{"n", AvroValue::long_(n)}}); }

std::string debug_of(const AvroSchema& s) {
  std::string out;
  s.debug(out);
  return out;
}

// There is no constant for the third line, because its text depends on the storage; got_storage()
// makes it.
constexpr std::string_view kLine1 =
    "Getting storage provider for current service 'alpha-beta-gamma' from platform-context...\n";
constexpr std::string_view kLine2 = "Getting storage...\n";
constexpr std::string_view kLine4 = "Getting latest state of service from storage...\n";
constexpr std::string_view kLine5 = "Running service main...\n";
std::string got_storage(std::string_view debug) {
  return "Got storage from provider:\n" + std::string(debug) + "\n";
}
// Only the state schema varies between tests, so the output schema is fixed here.
std::string owned_debug(const AvroSchema& state) {
  return "OwnedStream { state_schema: " + debug_of(state) +
         ", output_schema: " + debug_of(output_schema()) + ", .. }";
}
// Appends the parts from left to right and adds nothing between them: each progress line brings
// its own newline.
template <class... Parts>
std::string lines(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// Tests fill a file through one provider and have the service read it through another. Making both
// here gives them the same two formats, without which the second could not be relied on to decode
// what the first stored.
sqlite::FileSystem file_system(const std::filesystem::path& path) {
  return sqlite::FileSystem(path, format::AnyBinaryFormat::json(true),
                            format::AnyBinaryFormat::json(true));
}

// What the test context, the providers and the test services share and record. The routine runs
// on pool threads, but the test reads this only after the run has been waited for.
struct World {
  // Makes the provider that the context hands out; null: the context fails.
  std::function<std::shared_ptr<const storage::StorageProvider>()> make_provider;
  // What the service's main returns: this error's text, or `completion`.
  std::optional<std::string> main_error;
  service::ServiceCompletion completion = service::ServiceCompletion::Finished;

  // In call order, and including requests that the context then fails.
  std::vector<FullyQualifiedName> requests;
  // Weak, so that recording a provider does not keep it alive and spoil the checks on its
  // lifetime.
  std::vector<std::weak_ptr<const storage::StorageProvider>> handed_out;
  // Counts requests for either kind of stream, made of a FailingProvider only.
  std::atomic<int> provider_asked{0};

  int main_calls = 0;
  std::optional<ServiceConfiguration> configuration;
  std::string storage_debug;
  // Kept apart from `state`, which stays empty for a NoStorage service whatever main receives.
  bool state_present = false;
  std::optional<AvroValue> state;
  // Owners of the first handed-out provider while main ran.
  long provider_owners_in_main = -1;
  // Either "ok" or the error text of the request that main makes itself.
  std::string other_request;

  // Also true when nothing was handed out, as when the context fails before making a provider.
  bool all_providers_released() const {
    for (const auto& p : handed_out) {
      if (!p.expired()) return false;
    }
    return true;
  }
};

// Hands out a new provider from World::make_provider on every call, keeping no reference.
class TestContext final : public service::PlatformContext {
 public:
  // Shares ownership of the World, so the records outlive the context however long the routine
  // holds it.
  explicit TestContext(std::shared_ptr<World> world) : world_(std::move(world)) {}

  asio::awaitable<Result<DynamicStorageProvider>> get_storage_provider(
      FullyQualifiedName service) const override {
    // Recorded before the failure check, so a refused request is counted as well.
    world_->requests.push_back(service);
    if (!world_->make_provider) co_return fail(sys::EnvVarError(sys::EnvVarError::NotPresent{}));
    std::shared_ptr<const storage::StorageProvider> provider = world_->make_provider();
    // Must come before the move below: a weak reference taken from a moved-from pointer would be
    // empty and look like a released provider.
    world_->handed_out.push_back(provider);
    co_return DynamicStorageProvider(std::move(provider));
  }

 private:
  std::shared_ptr<World> world_;
};

// Fails to provide any stream, counting the requests.
class FailingProvider final : public storage::StorageProvider {
 public:
  // A plain pointer without ownership: the World must outlive the provider. The tests hold a
  // shared pointer to it for their whole body.
  explicit FailingProvider(World* world) : world_(world) {}
  const std::type_info& type() const noexcept override { return typeid(FailingProvider); }
  asio::awaitable<Result<storage::AnyStreamPtr>> try_provide_stream() const override {
    ++world_->provider_asked;
    co_return fail(BasicVANDOError::from_static("disk on fire"));
  }
  asio::awaitable<Result<storage::OwnedAnyStreamPtr>> try_provide_owned_stream() const override {
    ++world_->provider_asked;
    co_return fail(BasicVANDOError::from_static("disk on fire"));
  }
  Result<void> serialize(serde::Serializer& s) const override {
    return s.serialize_unit_struct("FailingProvider");
  }
  void debug(std::string& out) const override { out.append("FailingProvider"); }

 private:
  World* world_;
};

// Keeps one provider as a pattern and copies it on each call, so every request gets a separate
// object whose owner count starts at one.
template <class P>
std::function<std::shared_ptr<const storage::StorageProvider>()> provides(P provider) {
  return [provider] { return std::make_shared<const P>(provider); };
}

// A service of storage St that records what its main gets, asks the context for another
// service's provider, and ends as World says.
template <class St>
class TestService {
 public:
  using Storage = St;
  using Schemas = typename storage::StorageTraits<St>::Schemas;
  using State = typename storage::StorageTraits<St>::State;

  TestService(Schemas schemas, std::shared_ptr<World> world)
      : schemas_(std::move(schemas)), world_(std::move(world)) {}

  // Moves the schemas out, so it is meant to be called once.
  Schemas take_schemas() { return std::move(schemas_); }

  // Runs on an rvalue, as a service is used up by its run. The coroutine still reads members
  // through the object, which therefore has to stay alive until main has finished.
  asio::awaitable<Result<service::ServiceCompletion>> main(ServiceConfiguration configuration,
                                                           Storage storage,
                                                           std::optional<State> latest_state,
                                                           DynPlatformContext platform_context) && {
    World& w = *world_;
    ++w.main_calls;
    w.configuration = configuration;
    // Appends to the record, so the tests use a new World for each run.
    storage.debug(w.storage_debug);
    w.state_present = latest_state.has_value();
    // The state of a NoStorage service is not an AvroValue, and the assignment would not compile
    // for it; only its presence is recorded.
    if constexpr (std::is_same_v<State, AvroValue>) w.state = latest_state;
    // The first entry is the provider that the routine got for itself. A weak pointer's use_count
    // gives the number of shared owners without adding one.
    w.provider_owners_in_main = w.handed_out.empty() ? -1 : w.handed_out.front().use_count();
    // Shows that the context still works from inside main. This second provider lives in the
    // coroutine's frame and goes when the frame does.
    Result<DynamicStorageProvider> other =
        co_await platform_context.get_storage_provider(other_service());
    w.other_request = other ? "ok" : other.error().to_string();
    // Checked last, so that a run meant to fail still leaves complete records.
    if (w.main_error) co_return fail(BasicVANDOError::owned(*w.main_error));
    co_return w.completion;
  }

 private:
  Schemas schemas_;
  std::shared_ptr<World> world_;
};

using NoStorageService = TestService<NoStorage>;
using StreamService = TestService<Owned>;

// Checked here so that a service missing part of the interface fails with a short message at this
// line.
static_assert(service::Service<NoStorageService>);
static_assert(service::Service<StreamService>);

// A test that needs stored state to be unreadable passes another state schema; the output schema
// stays the same.
StreamService stream_service(std::shared_ptr<World> world,
                             const AvroSchema& state = state_schema()) {
  return StreamService({state, output_schema()}, std::move(world));
}

struct Outcome {
  Result<service::ServiceCompletion> result;
  std::string stdout_text;
};

// Runs `service` through DynService with the test context, capturing standard output.
template <class S>
Outcome run_captured(S service, const std::shared_ptr<World>& world) {
  // Capture begins before the operation is made, so output from creating it would be seen too. The
  // operation is a temporary that ends with its statement, so whatever it owns is gone before the
  // caller checks lifetimes.
  DynService dyn = DynService::of(std::move(service));
  testing::internal::CaptureStdout();
  Result<service::ServiceCompletion> result =
      run(std::move(dyn).into_future(config(), DynPlatformContext::of(TestContext(world))));
  // Moves text still held in stdio's buffer into the capture before it is read.
  std::fflush(stdout);
  return {std::move(result), testing::internal::GetCapturedStdout()};
}

TEST(ServiceMain, NoStorageNeverAsksForAStreamAndGetsNoState) {
  auto world = std::make_shared<World>();
  World* w = world.get();
  // Captures the plain pointer because the lambda is stored in the World itself: a shared pointer
  // would form a cycle, and the World would never be freed.
  world->make_provider = [w] { return std::make_shared<const FailingProvider>(w); };
  // Differs from the World's default of Finished, so the result can only match if it came from
  // main.
  world->completion = service::ServiceCompletion::FinishedForNow;

  Outcome o = run_captured(NoStorageService({}, world), world);

  ASSERT_TRUE(o.result) << error_text(o.result);
  EXPECT_EQ(*o.result, service::ServiceCompletion::FinishedForNow);
  EXPECT_EQ(o.stdout_text, lines(kLine1, kLine2, got_storage("NoStorage"), kLine4, kLine5));
  // FailingProvider would count and fail any stream request, so zero here together with a
  // successful run shows that none was made. The line about the latest state is printed all the
  // same.
  EXPECT_EQ(world->provider_asked, 0);
  EXPECT_EQ(world->main_calls, 1);
  EXPECT_FALSE(world->state_present);
  EXPECT_EQ(world->storage_debug, "NoStorage");
  EXPECT_EQ(world->configuration, config());
}

// The storage text that main records must equal the one in the third progress line, which ties the
// object handed over to the one announced.
TEST(ServiceMain, OwnedStreamRunPrintsEveryStepAndHandsOverContextAndStorage) {
  auto world = std::make_shared<World>();
  world->make_provider = provides(storage::InMem{});

  Outcome o = run_captured(stream_service(world), world);

  ASSERT_TRUE(o.result) << error_text(o.result);
  EXPECT_EQ(*o.result, service::ServiceCompletion::Finished);
  EXPECT_EQ(o.stdout_text,
            lines(kLine1, kLine2, got_storage(owned_debug(state_schema())), kLine4, kLine5));
  EXPECT_EQ(world->storage_debug, owned_debug(state_schema()));
  // The routine asks for the service's own name; main reaches the same context afterwards.
  ASSERT_EQ(world->requests.size(), 2u);
  EXPECT_EQ(world->requests[0], config().fully_qualified_name());
  EXPECT_EQ(world->requests[1], other_service());
  EXPECT_EQ(world->other_request, "ok");
  EXPECT_EQ(world->configuration, config());
}

TEST(ServiceMain, LatestStateIsTheLastElementsOrNothing) {
  TempDir dir;
  const std::filesystem::path filled = dir / "filled.sqlite3";
  {
    // The block closes this stream before a service opens the same file. Both the result and the
    // pointer are checked, since a provider can succeed and still have no stream to give.
    auto stream =
        run(DynamicStorageProvider::of(file_system(filled))
                .try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_schema()));
    ASSERT_TRUE(stream && *stream) << error_text(stream);
    // Pushes the states 1, 2 and 3, so the service must be handed state(3): the last one, not the
    // first.
    for (int i = 1; i <= 3; ++i) {
      Result<void> pushed = run((*stream)->push(state(i), out(i)));
      ASSERT_TRUE(pushed) << error_text(pushed);
    }
  }

  struct Case {
    std::string name;
    std::function<std::shared_ptr<const storage::StorageProvider>()> provider;
    std::optional<AvroValue> expected;
  };
  // The first three providers hold no elements when the service starts, each for its own reason,
  // and must all give an absent state instead of an error.
  const Case cases[] = {
      {"InMem", provides(storage::InMem{}), std::nullopt},
      {"BlackHole", provides(storage::BlackHole{}), std::nullopt},
      {"fresh FileSystem", provides(file_system(dir / "fresh.sqlite3")), std::nullopt},
      {"FileSystem with three elements", provides(file_system(filled)), state(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, as its records add up over runs.
    auto world = std::make_shared<World>();
    world->make_provider = c.provider;
    Outcome o = run_captured(stream_service(world), world);
    ASSERT_TRUE(o.result) << error_text(o.result);
    EXPECT_EQ(world->main_calls, 1);
    EXPECT_EQ(world->state_present, c.expected.has_value());
    EXPECT_EQ(world->state, c.expected);
  }
}

TEST(ServiceMain, EarlyReturnsStopAfterTheirLineWithTheirError) {
  TempDir dir;
  const std::filesystem::path stored = dir / "stored.sqlite3";
  {
    // Stores one element under the normal schema. The decoding case needs it: with an empty file
    // there would be no latest state to decode, and the run would go on to main.
    auto stream =
        run(DynamicStorageProvider::of(file_system(stored))
                .try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_schema()));
    ASSERT_TRUE(stream && *stream) << error_text(stream);
    ASSERT_TRUE(run((*stream)->push(state(1), out(1))));
  }

  // Each case fixes the exact output up to the point of failure, the error's type and the start of
  // its text. Only a prefix is compared, because the decoding error goes on with details of its
  // own.
  struct Case {
    std::string name;
    // Sets up the context, the provider and the service's outcome.
    std::function<void(World&)> setup;
    std::function<Outcome(const std::shared_ptr<World>&)> run;
    std::string expected_stdout;
    std::string_view error_type;
    std::string error_prefix;
    int main_calls;
  };
  // Holds the schema by reference, so it must be given one that outlives the loop, such as those
  // returned by the schema functions above.
  const auto owned = [](const AvroSchema& state) {
    return [&state](const std::shared_ptr<World>& world) {
      return run_captured(stream_service(world, state), world);
    };
  };
  const auto no_storage = [](const std::shared_ptr<World>& world) {
    return run_captured(NoStorageService({}, world), world);
  };
  // An empty function is how the World tells the context to fail.
  const auto context_fails = [](World& w) { w.make_provider = nullptr; };
  const Case cases[] = {
      {"platform context fails", context_fails, no_storage, std::string(kLine1),
       sys::EnvVarError::kTypeName, "environment variable not found", 0},
      {"platform context fails, owned stream", context_fails, owned(state_schema()),
       std::string(kLine1), sys::EnvVarError::kTypeName, "environment variable not found", 0},
      {"provider has no owned stream",
       [](World& w) { w.make_provider = provides(storage::Empty{}); }, owned(state_schema()),
       lines(kLine1, kLine2), BasicVANDOError::kTypeName, "failed to get storage from provider", 0},
      {"provider fails",
       [](World& w) {
         // Refers to the World itself and not to the parameter, so it remains valid after setup
         // returns, for as long as the loop body holds that World.
         w.make_provider = [&w] { return std::make_shared<const FailingProvider>(&w); };
       },
       owned(state_schema()), lines(kLine1, kLine2), storage::TryProvideOwnedStreamError::kTypeName,
       "provider error: disk on fire", 0},
      {"latest state does not decode",
       [&stored](World& w) { w.make_provider = provides(file_system(stored)); },
       owned(incompatible_state_schema()),
       lines(kLine1, kLine2, got_storage(owned_debug(incompatible_state_schema())), kLine4),
       storage::ValueDeserialiseError::kTypeName, "failed to deserialise value: ", 0},
      {"service main fails",
       [](World& w) {
         w.make_provider = provides(storage::InMem{});
         // The one case where main runs, so all five lines are printed before the error comes
         // back.
         w.main_error = "the body broke";
       },
       no_storage, lines(kLine1, kLine2, got_storage("NoStorage"), kLine4, kLine5),
       BasicVANDOError::kTypeName, "the body broke", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<World>();
    c.setup(*world);

    Outcome o = c.run(world);

    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.stdout_text, c.expected_stdout);
    EXPECT_EQ(o.result.error().type_name(), c.error_type);
    // If the message is shorter than the prefix, substr gives the whole of it and the comparison
    // fails without throwing.
    EXPECT_EQ(o.result.error().to_string().substr(0, c.error_prefix.size()), c.error_prefix)
        << o.result.error().to_string();
    EXPECT_EQ(world->main_calls, c.main_calls);
    // Failed runs must let go of their provider too, whichever step they stopped at.
    EXPECT_TRUE(world->all_providers_released());
  }
}

// With an owned stream the count of one also shows that the stream adds no owner of its provider.
// Two providers are expected per run, one for the routine and one that main asked for, and both
// must be gone afterwards.
TEST(ServiceMain, ProviderLivesWhileMainRunsAndIsReleasedWhenTheRoutineReturns) {
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned stream" : "no storage");
    auto world = std::make_shared<World>();
    world->make_provider = provides(storage::InMem{});
    Outcome o = owned ? run_captured(stream_service(world), world)
                      : run_captured(NoStorageService({}, world), world);
    ASSERT_TRUE(o.result) << error_text(o.result);
    // The routine is the provider's one owner while main runs; the context kept none.
    EXPECT_EQ(world->provider_owners_in_main, 1);
    ASSERT_EQ(world->handed_out.size(), 2u);
    EXPECT_TRUE(world->all_providers_released());
  }
}

// A service whose main writes straight to standard output's file descriptor, the way a Python
// body's print does, bypassing the routine's stdio stream.
class DescriptorWritingService {
 public:
  using Storage = NoStorage;
  // NoStorage needs no schemas, so an empty value is enough.
  storage::StorageTraits<NoStorage>::Schemas take_schemas() { return {}; }
  asio::awaitable<Result<service::ServiceCompletion>> main(ServiceConfiguration, NoStorage,
                                                           std::optional<std::monostate>,
                                                           DynPlatformContext) && {
    constexpr std::string_view kText = "main\n";
    // A partial write counts as a failure too. std::ssize gives a signed length to compare with
    // write's signed result.
    if (::write(STDOUT_FILENO, kText.data(), kText.size()) != std::ssize(kText)) {
      co_return fail(BasicVANDOError::from_static("write to standard output failed"));
    }
    co_return service::ServiceCompletion::Finished;
  }
};

// If the routine left its lines in stdio's buffer, "main" would reach the descriptor ahead of
// them. Finding it last shows that they were flushed before main ran.
TEST(ServiceMain, EachProgressLineReachesStandardOutputWhenPrinted) {
  auto world = std::make_shared<World>();
  world->make_provider = provides(storage::InMem{});
  testing::internal::CaptureStdout();
  // Fully buffered, as a file or a pipe is however this program was started.
  std::fflush(stdout);
  // Full buffering is the demanding case: a line-buffered stream would pass on each line at its
  // newline even without a flush.
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  Result<service::ServiceCompletion> result =
      run(DynService::of(DescriptorWritingService{})
              .into_future(config(), DynPlatformContext::of(TestContext(world))));
  std::fflush(stdout);
  const std::string captured = testing::internal::GetCapturedStdout();
  // Asked after the capture has ended, so isatty sees the real standard output again. Done before
  // the assertions, so that a failure does not leave later tests with the changed buffering.
  std::setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(captured, lines(kLine1, kLine2, got_storage("NoStorage"), kLine4, kLine5, "main\n"));
}

// A service that only notes whether it still exists and whether main ran.
struct Token {
  std::atomic<int> main_calls{0};
};
class WatchedService {
 public:
  using Storage = NoStorage;
  explicit WatchedService(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  storage::StorageTraits<NoStorage>::Schemas take_schemas() { return {}; }
  asio::awaitable<Result<service::ServiceCompletion>> main(ServiceConfiguration, NoStorage,
                                                           std::optional<std::monostate>,
                                                           DynPlatformContext) && {
    ++token_->main_calls;
    co_return service::ServiceCompletion::Finished;
  }

 private:
  std::shared_ptr<Token> token_;
};

TEST(DynServiceTest, NothingRunsUntilTheOperationIsAwaited) {
  auto token = std::make_shared<Token>();
  auto world = std::make_shared<World>();
  world->make_provider = provides(storage::InMem{});

  testing::internal::CaptureStdout();
  {
    // Dropped without into_future: the service goes with it, unrun.
    DynService dropped = DynService::of(WatchedService(token));
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  {
    // into_future without awaiting: the service moves into the operation and goes with it.
    DynService dyn = DynService::of(WatchedService(token));
    // Kept in a variable so that the operation lives to the end of the block, where it is
    // destroyed without having been awaited.
    auto operation =
        std::move(dyn).into_future(config(), DynPlatformContext::of(TestContext(world)));
    // Still two: the service was moved into the operation, not copied.
    EXPECT_EQ(token.use_count(), 2);
  }
  std::fflush(stdout);
  // Not even the first progress line was printed, so the routine's body never started.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(token->main_calls, 0);
  EXPECT_TRUE(world->requests.empty());

  // The same operation, moved to another thread and awaited there, runs once.
  DynService dyn = DynService::of(WatchedService(token));
  auto operation = std::move(dyn).into_future(config(), DynPlatformContext::of(TestContext(world)));
  // Captured only to keep the progress lines out of the test's own output; the text is dropped.
  testing::internal::CaptureStdout();
  Result<service::ServiceCompletion> result = run(std::move(operation));
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(token->main_calls, 1);
  // `dyn` is still in scope here, so a count of one shows that into_future left no service behind
  // in it.
  EXPECT_EQ(token.use_count(), 1);
}

// The context's answer; wrapped, as the pool's futures need a default value.
Result<DynamicStorageProvider> ask(const DynPlatformContext& context, FullyQualifiedName service) {
  // The context is taken by reference, which holds because run waits for the answer before this
  // function returns. The name is moved into the coroutine's own parameter.
  auto answer =
      [](const DynPlatformContext& c,
         FullyQualifiedName s) -> asio::awaitable<std::optional<Result<DynamicStorageProvider>>> {
    co_return co_await c.get_storage_provider(std::move(s));
  };
  // The dereference removes only the optional wrapper; a failure of the context stays inside the
  // Result for the caller to check.
  return *run(answer(context, std::move(service)));
}

TEST(DynPlatformContextTest, ForwardsEveryCallUnchangedThroughNestedHolders) {
  auto world = std::make_shared<World>();
  DynPlatformContext nested =
      DynPlatformContext::of(DynPlatformContext::of(DynPlatformContext::of(TestContext(world))));

  // No provider is set yet, so the context fails. The error must come through three holders with
  // its type and text unchanged.
  Result<DynamicStorageProvider> failed = ask(nested, other_service());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<sys::EnvVarError>());
  EXPECT_EQ(failed.error().to_string(), "environment variable not found");

  // Takes effect on the context already wrapped, since it shares this World.
  world->make_provider = provides(storage::Empty{});
  for (int i = 0; i < 2; ++i) {
    Result<DynamicStorageProvider> got = ask(nested, config().fully_qualified_name());
    ASSERT_TRUE(got) << error_text(got);
    // The downcast finds the concrete type, so the holders passed on the provider as it was.
    EXPECT_NE(got->downcast<storage::Empty>(), nullptr);
  }
  // No caching: every call reached the context, with its own argument.
  ASSERT_EQ(world->requests.size(), 3u);
  EXPECT_EQ(world->requests[0], other_service());
  EXPECT_EQ(world->requests[1], config().fully_qualified_name());
  // Two against three requests: the failed one was recorded but produced no provider.
  EXPECT_EQ(world->handed_out.size(), 2u);
}

}  // namespace
}  // namespace vando
