// Picking the executor from VANDO_RUNTIME (exact names only, and the errors of an unset, unknown
// or undecodable value), and PrintConfig: the configuration as pretty JSON on standard output,
// the service never run.
#include "vando/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vando/executor/print_config.h"
#include "vando/executor/registry.h"
#include "vando/service/dyn_service.h"
#include "vando/storage/service_storage.h"
#include "vando/sys/env_var.h"

namespace vando::executor {
namespace {

using service::DynService;
using types::ServiceConfiguration;

// Streamed into assertion messages, which are built only on failure. A result that holds a value
// reads "<ok>", so error() is asked only of a failed one.
template <class R>
std::string error_text(const R& r) {
  return r ? "<ok>" : r.error().to_string();
}

// Sets or unsets VANDO_RUNTIME for one test and puts back what was there before.
class RuntimeVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied at once, since a later setenv or unsetenv may invalidate the pointer from
    // getenv. An unset variable leaves saved_ without a value, which differs from a variable set
    // to the empty text.
    if (const char* v = std::getenv(kRuntimeVariable)) saved_ = v;
  }
  // gtest runs TearDown even after a fatal assertion in the test body, so a failing test does not
  // leave its value to the next one.
  void TearDown() override {
    if (saved_) {
      setenv(kRuntimeVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kRuntimeVariable);
    }
  }
  // nullopt unsets the variable, while an empty string sets it to nothing; the error cases need
  // both. A fatal assertion here leaves only set(), so the test body carries on after a failure.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ASSERT_EQ(setenv(kRuntimeVariable, value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kRuntimeVariable), 0);
    }
  }

 private:
  std::optional<std::string> saved_;
};

using GetCurrent = RuntimeVariable;

TEST_F(GetCurrent, FindsOnlyTheExactName) {
  set("PrintConfig");
  Result<const ExecutorMetadata*, GetCurrentExecutorError> found = get_current();
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ((*found)->name, "PrintConfig");
  EXPECT_EQ((*found)->execute, &PrintConfig::execute);
  // Compares addresses: get_current must hand out the registry's own record, not a copy of it.
  EXPECT_EQ(executors().by_name("PrintConfig"), *found);
  EXPECT_EQ(ExecutorRegistry::kDisplayName, "VANDO Service Executors");
}

TEST_F(GetCurrent, Errors) {
  struct Case {
    std::optional<std::string> value;
    std::string display;
    std::string debug;
    // The source's display text; empty: no source.
    std::string source;
  };
  // The display text carries an unknown name raw, line feed included, while the debug text escapes
  // the line feed as \n. The byte that is not valid text shows as \xFF in both.
  const Case cases[] = {
      {std::nullopt,
       "error with environment variable 'VANDO_RUNTIME': environment variable not found",
       "VarError(NotPresent)", "environment variable not found"},
      {"print\xff",
       "error with environment variable 'VANDO_RUNTIME': environment variable was not valid "
       "unicode: \"print\\xFF\"",
       "VarError(NotUnicode(\"print\\xFF\"))",
       "environment variable was not valid unicode: \"print\\xFF\""},
      // Case, spacing and the empty text are not forgiven.
      {"runlocal", "environment variable 'VANDO_RUNTIME' indicates unknown executor 'runlocal'",
       "UnknownExecutor(\"runlocal\")", ""},
      {"printconfig",
       "environment variable 'VANDO_RUNTIME' indicates unknown executor 'printconfig'",
       "UnknownExecutor(\"printconfig\")", ""},
      {" PrintConfig\n",
       "environment variable 'VANDO_RUNTIME' indicates unknown executor ' PrintConfig\n'",
       "UnknownExecutor(\" PrintConfig\\n\")", ""},
      {"", "environment variable 'VANDO_RUNTIME' indicates unknown executor ''",
       "UnknownExecutor(\"\")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    set(c.value);
    Result<const ExecutorMetadata*, GetCurrentExecutorError> found = get_current();
    ASSERT_FALSE(found);
    // The checks go through the box, so they also cover that type name, texts and source survive
    // the move out of the result.
    VANDOError boxed(std::move(found).error());
    EXPECT_EQ(boxed.to_string(), c.display);
    EXPECT_EQ(boxed.debug_string(), c.debug);
    EXPECT_EQ(boxed.type_name(), "vando_service_executor::registry::GetCurrentExecutorError");
    // The two failures to read the variable have an EnvVarError as their source. An unknown name
    // was read without trouble, so there is no earlier error to point to.
    if (c.source.empty()) {
      EXPECT_EQ(boxed.source(), nullptr);
    } else {
      ASSERT_NE(boxed.source(), nullptr);
      EXPECT_EQ(boxed.source()->type_name(), sys::EnvVarError::kTypeName);
      EXPECT_EQ(boxed.source()->to_string(), c.source);
    }
  }
}

// Dereferences the parse result unchecked, so pass only valid names.
types::Name name(std::string_view s) { return *types::Name::from_str(s); }

// The baseline configuration; its listen port is none, which the JSON shows as null.
ServiceConfiguration config() {
  return {types::ClientName(name("alpha")),
          types::ProjectName(name("beta")),
          types::ServiceName(name("gamma")),
          types::Storage::Stream,
          types::Privacy::Public,
          types::Periodicity::continuous(),
          types::PortNumber::none()};
}

// Shared between the test and the service, so that the count can still be read after the service
// is gone.
struct Token {
  std::atomic<int> main_calls{0};
};

// Notes whether its main ran; it exists as long as the token has a second owner.
class WatchedService {
 public:
  using Storage = storage::NoStorage;
  explicit WatchedService(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  storage::StorageTraits<Storage>::Schemas take_schemas() { return {}; }
  // Callable only on an rvalue, so a run uses up the service. It would give FinishedForNow, while
  // the test expects Finished from PrintConfig, so the two outcomes cannot be mistaken for each
  // other.
  asio::awaitable<Result<service::ServiceCompletion>> main(ServiceConfiguration, Storage,
                                                           std::optional<std::monostate>,
                                                           service::DynPlatformContext) && {
    ++token_->main_calls;
    co_return service::ServiceCompletion::FinishedForNow;
  }

 private:
  std::shared_ptr<Token> token_;
};

using PrintConfigTest = RuntimeVariable;

TEST_F(PrintConfigTest, PrintsPrettyJsonWithoutLineFeedAndNeverRunsTheService) {
  // Differs from config() in every field but the three names. The line feed in the rule text must
  // come out escaped as \n inside the JSON string.
  ServiceConfiguration periodic = config();
  periodic.storage = types::Storage::None;
  periodic.privacy = types::Privacy::Project;
  periodic.periodicity = types::Periodicity::periodic_with_gpu(
      *types::RuleSet::from_str("DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3"));
  periodic.listen = types::PortNumber::from_raw(8080);

  struct Case {
    std::string name;
    ServiceConfiguration configuration;
    std::string expected;
  };
  const Case cases[] = {
      {"continuous", config(),
       "{\n"
       "  \"client\": \"alpha\",\n"
       "  \"project\": \"beta\",\n"
       "  \"service\": \"gamma\",\n"
       "  \"storage\": \"Stream\",\n"
       "  \"privacy\": \"Public\",\n"
       "  \"periodicity\": \"Continuous\",\n"
       "  \"listen\": null\n"
       "}"},
      {"periodic", periodic,
       "{\n"
       "  \"client\": \"alpha\",\n"
       "  \"project\": \"beta\",\n"
       "  \"service\": \"gamma\",\n"
       "  \"storage\": \"None\",\n"
       "  \"privacy\": \"Project\",\n"
       "  \"periodicity\": {\n"
       "    \"PeriodicWithGPU\": \"DTSTART:20240101T090000Z\\nRRULE:FREQ=DAILY;COUNT=3\"\n"
       "  },\n"
       "  \"listen\": 8080\n"
       "}"},
  };
  // Reached as a process reaches it: through the record that VANDO_RUNTIME names.
  set("PrintConfig");
  Result<const ExecutorMetadata*, GetCurrentExecutorError> executor = get_current();
  ASSERT_TRUE(executor) << error_text(executor);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<Token>();
    testing::internal::CaptureStdout();
    Result<service::ServiceCompletion> result =
        (*executor)->execute(c.configuration, DynService::of(WatchedService(token)));
    // Pushes out what stdio still buffers, so that the captured text is whole when it is compared.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(*result, service::ServiceCompletion::Finished);
    EXPECT_EQ(token->main_calls, 0);
    // The service held the second reference; a count of 1 shows that it has been destroyed and
    // that no copy of it was kept.
    EXPECT_EQ(token.use_count(), 1);
  }
}

}  // namespace
}  // namespace vando::executor
