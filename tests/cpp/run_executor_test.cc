// The running executors end to end: RunLocal in a temporary working folder (its own stream in
// ./stream.sqlite3, other services' streams from the fake platform) and RunRemote against the
// fake platform's storage-provider endpoint, with a native counting service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fake_platform.h"
#include "stream_test_support.h"
#include "vando/executor/registry.h"
#include "vando/executor/run_local.h"
#include "vando/executor/run_remote.h"
#include "vando/platform/provider.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/typed_stream.h"

namespace vando::test {
namespace {

using avro::AvroValue;

// The counter hands this one schema over for state and output alike, so a single record can be
// pushed as both.
constexpr std::string_view kCount =
    R"({"type":"record","name":"vando.test.Count","fields":[{"name":"n","type":"long"}]})";

AvroValue count(std::int64_t n) { return AvroValue::record({{"n", AvroValue::long_(n)}}); }

// Client and project are fixed, which is why the printed lines name 'acme-weather-counter' and the
// fake platform's keys start with acme/weather. The try_from results are dereferenced unchecked,
// so `service` must be a valid service name.
types::FullyQualifiedName fqn(std::string_view service) {
  return {*types::ClientName::try_from("acme"), *types::ProjectName::try_from("weather"),
          *types::ServiceName::try_from(service)};
}

// The client and project here must stay the same as in fqn(), or the fake platform's keys and the
// expected output no longer match the service that runs.
types::ServiceConfiguration configuration(std::string_view service) {
  types::ServiceConfiguration c{
      .client = *types::ClientName::try_from("acme"),
      .project = *types::ProjectName::try_from("weather"),
      .service = *types::ServiceName::try_from(service),
      .storage = types::Storage::Stream,
      .privacy = types::Privacy::Project,
      .periodicity = types::Periodicity::continuous(),
      .listen = types::PortNumber::none(),
  };
  return c;
}

// What one run of the counter saw.
struct Seen {
  // Stays empty when main was given no latest state, which is how a test recognises a fresh
  // stream.
  std::optional<std::int64_t> latest;
  // Filled when Counter::other is set and the length was read; otherwise it stays empty.
  std::optional<std::uint64_t> other_len;
  std::string other_provider;
};

// Counts its runs: pushes state n = latest + 1 (1 on a fresh stream). When `other` is set it
// also reads that service's stream length through the platform context.
struct Counter {
  using Storage = storage::OwnedStream<AvroValue, AvroValue>;
  // take_schemas moves these out, so a counter can give its schemas once and serves for one run.
  storage::StorageTraits<Storage>::Schemas schemas{schema(kCount), schema(kCount)};
  // Shared because the counter itself is moved into the DynService. A test copies this pointer
  // before the move and reads the results through it after the run.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::optional<types::FullyQualifiedName> other;
  service::ServiceCompletion completion = service::ServiceCompletion::Finished;

  storage::StorageTraits<Storage>::Schemas take_schemas() { return std::move(schemas); }

  // The push comes last: a failure while reading the other service's stream returns early and
  // leaves the counter's own stream without a new element. A run that succeeds pushes exactly one
  // element, which is what lets the tests compare stored lengths with the number of runs.
  asio::awaitable<Result<service::ServiceCompletion>> main(types::ServiceConfiguration,
                                                           Storage storage,
                                                           std::optional<AvroValue> latest,
                                                           service::DynPlatformContext context) && {
    std::int64_t n = 1;
    if (latest) {
      // With a stored n of 1 this run pushes 2 and records 1 as the state it saw. With no latest
      // state it pushes 1 and `seen->latest` stays empty.
      n = *latest->field("n")->as_long() + 1;
      seen->latest = n - 1;
    }
    if (other) {
      Result<storage::DynamicStorageProvider> provider =
          co_await context.get_storage_provider(*other);
      if (!provider) co_return std::unexpected(std::move(provider).error());
      provider->debug(seen->other_provider);
      auto stream = co_await provider->try_provide_stream<AvroValue>(schema(kCount));
      if (!stream) co_return fail(std::move(stream).error());
      Result<std::uint64_t> len = co_await (*stream)->len();
      if (!len) co_return std::unexpected(std::move(len).error());
      seen->other_len = *len;
    }
    Result<void> pushed = co_await storage.push(count(n), count(n));
    if (!pushed) co_return std::unexpected(std::move(pushed).error());
    co_return completion;
  }
};

// The provider a context gives for `service` (Result has no empty state, so it travels in an
// optional through the runtime).
Result<storage::DynamicStorageProvider> provider_for(const service::PlatformContext& context,
                                                     types::FullyQualifiedName service) {
  // The lambda captures nothing and takes what it needs as parameters. The service name is held by
  // value in the coroutine, but the context is a reference and has to outlive the run.
  auto wrapped = [](const service::PlatformContext& c, types::FullyQualifiedName s)
      -> asio::awaitable<std::optional<Result<storage::DynamicStorageProvider>>> {
    co_return co_await c.get_storage_provider(std::move(s));
  };
  // The star takes the Result out of the optional, which the coroutine fills on success and on
  // failure alike; a provider error is therefore still inside the returned Result.
  return *run(wrapped(context, std::move(service)));
}

// Gives a test an empty folder as its working folder. The working folder belongs to the whole
// process, so tests of this fixture must not run at the same time in one process.
class InTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "vando-run-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable,
    // null-terminated buffer; the string is copied to `dir_` afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder first, so that the process is not left standing in a working folder that
    // has been removed.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  // Opens the file anew through a provider of its own, so the count comes from what is on disk and
  // not from an object of the run. A file that cannot be opened is reported, but the dereference
  // below it still needs the stream.
  std::uint64_t stored_elements(const std::filesystem::path& file) {
    sqlite::FileSystem fs(file, format::AnyBinaryFormat::json(true),
                          format::AnyBinaryFormat::json(true));
    auto stream = run(fs.try_provide_stream());
    EXPECT_TRUE(stream) << error_text(stream);
    return *run((*stream)->len());
  }

  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

// The start and the end of what RunLocal prints. The description of the provider lies between them
// and is left unchecked. Tests add the word for the completion to kRunEnd, which RunRemote's
// output shares.
const std::string kRunLines =
    "Getting storage provider for current service 'acme-weather-counter' from "
    "platform-context...\nGetting storage...\nGot storage from provider:\n";
const std::string kRunEnd =
    "Getting latest state of service from storage...\nRunning service main...\n"
    "acme-weather-counter finished successfully: ";

using RunLocalTest = InTempFolder;

// The second run must find the state n = 1 that the first one pushed. The two runs end with
// different completions, so both printed endings are covered.
TEST_F(RunLocalTest, KeepsItsOwnStreamInTheWorkingFolderAcrossRuns) {
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(run_no);
    Counter counter;
    counter.completion = run_no == 1 ? service::ServiceCompletion::Finished
                                     : service::ServiceCompletion::FinishedForNow;
    std::shared_ptr<Seen> seen = counter.seen;
    testing::internal::CaptureStdout();
    // The captured output is fetched right after this call and before the first ASSERT, as a
    // failed ASSERT leaves the test and would leave stdout captured.
    Result<service::ServiceCompletion> done = executor::RunLocal::execute(
        configuration("counter"), service::DynService::of(std::move(counter)));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(*done, counter.completion);
    EXPECT_TRUE(printed.starts_with(kRunLines)) << printed;
    EXPECT_TRUE(printed.ends_with(kRunEnd + (run_no == 1 ? "finished\n" : "finished for now\n")))
        << printed;
    EXPECT_EQ(seen->latest, run_no == 1 ? std::nullopt : std::optional<std::int64_t>(1));
  }
  // One element for each of the two runs: the second run appended to the file and did not replace
  // it.
  EXPECT_EQ(stored_elements(dir_ / "stream.sqlite3"), 2u);
}

TEST_F(RunLocalTest, ContextGivesTheLocalFileForItselfAndThePlatformForOthers) {
  ScopedEnv env;
  env.unset("VANDO_PLATFORM_API_ADDRESS");  // no request is made for either
  executor::RunLocalPlatformContext context(fqn("counter"));
  auto own = provider_for(context, fqn("counter"));
  ASSERT_TRUE(own);
  // The downcast gives null for another kind of provider, so the check that follows proves the
  // kind before the fields are compared.
  const auto* fs = own->downcast<sqlite::FileSystem>();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(*fs, sqlite::FileSystem("./stream.sqlite3", format::AnyBinaryFormat::json(true),
                                    format::AnyBinaryFormat::json(true)));
  auto other = provider_for(context, fqn("forecast"));
  ASSERT_TRUE(other);
  const auto* api = other->downcast<platform::PlatformAPIStorageProvider>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->service, fqn("forecast"));
}

TEST_F(RunLocalTest, ReadsAnotherServicesStreamThroughThePlatform) {
  // The fake platform knows a length for the forecast stream alone, and its list of providers is
  // empty: the counter's own stream has to come from the local file.
  auto server = FakePlatform::start(
      R"({"cookie":"session=abc","api_key":"k","user":"u","streams":{"acme/weather/forecast":)"
      R"({"len":{"status":200,"bson":{"len":{"$numberLong":"42"}}}}},"providers":{}})");
  ASSERT_NE(server, nullptr);
  ScopedEnv env;
  // Cookie name and value are set apart here and together must give the "session=abc" that the
  // server was started with.
  env.set("VANDO_PLATFORM_API_ADDRESS", server->address())
      .set("VANDO_PLATFORM_API_CA_FILE", server->ca_file())
      .set("VANDO_SESSION_ID_COOKIE_NAME", "session")
      .set("VANDO_SESSION_ID_COOKIE_VALUE", "abc");
  Counter counter;
  counter.other = fqn("forecast");
  std::shared_ptr<Seen> seen = counter.seen;
  testing::internal::CaptureStdout();
  auto done = executor::RunLocal::execute(configuration("counter"),
                                          service::DynService::of(std::move(counter)));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << error_text(done);
  EXPECT_EQ(seen->other_len, 42u);
  // The one request is the one for the length. Reading the latest state and pushing the new one
  // stay in the local file.
  EXPECT_EQ(server->requests().size(), 1u);
}

// RunRemote: the platform says which provider serves each stream.
class RunRemoteTest : public InTempFolder {
 protected:
  // A distinctive text that the tests search for in printed output and error texts, to prove that
  // the key does not appear there.
  static constexpr std::string_view kKey = "k3ymarker9d1e";

  // `provider_answer` is spliced in as raw JSON, so it must be a complete object; text inside it
  // has to go through json_string first.
  std::unique_ptr<FakePlatform> start(const std::string& provider_answer) {
    return FakePlatform::start(R"({"cookie":"session=abc","api_key":")" + std::string(kKey) +
                               R"(","user":"acme-weather-counter","streams":{},"providers":{)"
                               R"("acme/weather/counter":)" +
                               provider_answer + "}}");
  }
  void use(const FakePlatform& server) {
    env_.set("VANDO_PLATFORM_API_ADDRESS", server.address())
        .set("VANDO_PLATFORM_API_CA_FILE", server.ca_file())
        .set("VANDO_PLATFORM_API_KEY", std::string(kKey));
  }
  // Runs a counter; returns what it printed.
  std::string run_counter(Result<service::ServiceCompletion>& done,
                          std::shared_ptr<Seen>* seen = nullptr) {
    // Each call makes a fresh counter, so what a later run knows of an earlier one can come from
    // storage alone. `seen`, when given, is set before the counter is moved away.
    Counter counter;
    if (seen) *seen = counter.seen;
    testing::internal::CaptureStdout();
    done = executor::RunRemote::execute(configuration("counter"),
                                        service::DynService::of(std::move(counter)));
    return testing::internal::GetCapturedStdout();
  }

  ScopedEnv env_;
};

// Escapes quotes and backslashes alone, so `s` must hold no control characters such as line
// breaks. For example, {"a":1} becomes "{\"a\":1}".
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

TEST_F(RunRemoteTest, RunsOnTheProviderThePlatformDescribes) {
  const std::string in_mem = R"({"name":"InMem","data":null})";
  // The description is JSON carried as a string inside the JSON of the answer, hence the escaping.
  // What RunRemote prints is the inner text, unchanged.
  auto server = start(R"({"status":200,"text":)" + json_string(in_mem) + "}");
  ASSERT_NE(server, nullptr);
  use(*server);
  Result<service::ServiceCompletion> done;
  const std::string printed = run_counter(done);
  ASSERT_TRUE(done) << error_text(done);
  EXPECT_TRUE(printed.starts_with(
      "Getting storage provider for current service 'acme-weather-counter' from "
      "platform-context...\nStorage provider for 'acme-weather-counter':\n" +
      in_mem + "\nGetting storage...\n"))
      << printed;
  EXPECT_TRUE(printed.ends_with(kRunEnd + "finished\n")) << printed;
  EXPECT_EQ(printed.find(kKey), std::string::npos);
  const std::vector<std::string> requests = server->requests();
  // The provider is asked for once in the whole run; the in-memory stream makes no further
  // requests.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("path": "/storage-provider/acme/weather/counter")"),
            std::string::npos);
}

TEST_F(RunRemoteTest, AFileSystemDescribedByThePlatformKeepsTheStreamAcrossRuns) {
  const std::string file = (dir_ / "remote.sqlite3").string();
  const std::string description =
      R"({"name":"FileSystem","data":{"path":)" + json_string(file) +
      R"(,"data_binary_format":{"Json":{"pretty":false}},"schema_binary_format":{"Json":{"pretty":false}}}})";
  // Both runs get this same answer and therefore the same file. Storage is thus what carries the
  // state over, as the counter is new in each run.
  auto server = start(R"({"status":200,"text":)" + json_string(description) + "}");
  ASSERT_NE(server, nullptr);
  use(*server);
  for (int i = 0; i < 2; ++i) {
    Result<service::ServiceCompletion> done;
    std::shared_ptr<Seen> seen;
    run_counter(done, &seen);
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_EQ(seen->latest, i == 0 ? std::nullopt : std::optional<std::int64_t>(1));
  }
  EXPECT_EQ(stored_elements(file), 2u);
}

TEST_F(RunRemoteTest, FailuresOfTheProviderEndpoint) {
  auto server = start(R"({"status":500,"text":"<html>oops</html>"})");
  ASSERT_NE(server, nullptr);
  use(*server);
  {
    // An error page is printed, then fails the JSON reader.
    Result<service::ServiceCompletion> done;
    const std::string printed = run_counter(done);
    // The error speaks of the first character of the page, the '<', and not of status 500.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "expected value at line 1 column 1");
    EXPECT_EQ(printed.find(kKey), std::string::npos);
    EXPECT_TRUE(
        printed.ends_with("Storage provider for 'acme-weather-counter':\n<html>oops</html>\n"))
        << printed;
  }
  {
    // Without the key nothing is sent.
    ScopedEnv no_key;
    // Hides the key that use() set, for this block alone; the next block runs with the key in
    // place again.
    no_key.unset("VANDO_PLATFORM_API_KEY");
    Result<service::ServiceCompletion> done;
    const std::string printed = run_counter(done);
    EXPECT_EQ(error_text(done), "environment variable not found");
    // The whole output is compared, so nothing may be printed after the first step.
    EXPECT_EQ(printed,
              "Getting storage provider for current service 'acme-weather-counter' from "
              "platform-context...\n");
  }
  {
    // A refused certificate: the key appears in no text of the failure.
    auto untrusted = FakePlatform::start(
        R"({"cookie":"x","api_key":"k","user":"u","streams":{},"providers":{}})", "untrusted");
    ASSERT_NE(untrusted, nullptr);
    ScopedEnv other;
    // Only the address changes. The CA file is still that of the first server, so the certificate
    // of this one is refused, while the key is set and could show up in a message.
    other.set("VANDO_PLATFORM_API_ADDRESS", untrusted->address());
    Result<service::ServiceCompletion> done;
    const std::string printed = run_counter(done);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().to_string().starts_with("SSL peer certificate"))
        << done.error().to_string();
    for (const std::string& text :
         {printed, done.error().to_string(), done.error().debug_string()}) {
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
  }
  // Just the first block reached this server: the second sent nothing, and the third went to the
  // other platform.
  EXPECT_EQ(server->requests().size(), 1u);
}

}  // namespace
}  // namespace vando::test

namespace vando::test {
namespace {

TEST(ExecutorTable, NamesTheRunningExecutors) {
  // Both functions must have the same type for this list to compile. Comparing the function as
  // well as the name catches a table entry that carries the right name but runs the other
  // executor.
  for (auto [name, execute] : {std::pair{"RunLocal", &executor::RunLocal::execute},
                               std::pair{"RunRemote", &executor::RunRemote::execute}}) {
    SCOPED_TRACE(name);
    ScopedEnv env;
    env.set("VANDO_RUNTIME", name);
    auto found = executor::get_current();
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ((*found)->name, name);
    EXPECT_EQ((*found)->execute, execute);
  }
}

}  // namespace
}  // namespace vando::test
