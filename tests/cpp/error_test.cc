/*
 * Checks how VANDO errors print, wrap and travel, and how a service's completion becomes text and
 * an exit code. Errors start as a BasicVANDOError, go inside one or two WrapError layers, are
 * boxed as a VANDOError, and are read back through display, debug text, source and downcast. Two
 * small functions returning Result pass an error up through VANDO_TRY. The tests share no state,
 * so their order does not matter.
 */
#include "vando/error/error.h"

#include <gtest/gtest.h>

#include <string>

#include "vando/error/basic_error.h"
#include "vando/error/result.h"
#include "vando/service/service_completion.h"

namespace vando {
namespace {

// A wrapping error as a component would write it: own words, then the cause.
class WrapError final : public ErrorType<WrapError> {
 public:
  static constexpr std::string_view kTypeName = "vando_test::WrapError";
  WrapError(std::string words, VANDOError cause)
      : words_(std::move(words)), cause_(std::move(cause)) {}
  // The separator belongs to this layer: the words "outer" over a cause reading "inner" give
  // "outer: inner".
  void display(std::string& out) const override { display_cause(out, words_ + ": ", cause_); }
  // The debug text carries the cause but leaves words_ out, so wrappers that differ only in their
  // words print alike here.
  void debug(std::string& out) const override {
    out.append("WrapError(");
    cause_.debug(out);
    out.push_back(')');
  }
  // Points into cause_, so the pointer is good only while this error lives.
  const StdError* source() const noexcept override { return &cause_.get(); }

 private:
  std::string words_;
  VANDOError cause_;
};

TEST(ErrorTest, BasicErrorStaticAndOwnedMessagesAreTheSame) {
  BasicVANDOError a = BasicVANDOError::from_static("failed to get storage from provider");
  BasicVANDOError b =
      BasicVANDOError::owned(std::string("failed to get storage ") + "from provider");
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_EQ(a.debug_string(), b.debug_string());
  EXPECT_EQ(a.to_string(), "failed to get storage from provider");
  EXPECT_EQ(a.debug_string(), R"(BasicVANDOError("failed to get storage from provider"))");
  EXPECT_EQ(a.source(), nullptr);
}

TEST(ErrorTest, DebugQuotingEscapes) {
  auto e = BasicVANDOError::owned("say \"hi\"\\\n\t\x01");
  EXPECT_EQ(e.debug_string(), R"(BasicVANDOError("say \"hi\"\\\n\t\u{1}"))");
}

TEST(ErrorTest, BoxingKeepsDisplayDebugSourceAndTypeName) {
  VANDOError boxed = boxed_dyn(WrapError("outer", BasicVANDOError::from_static("inner")));
  EXPECT_EQ(boxed.to_string(), "outer: inner");
  EXPECT_EQ(boxed.debug_string(), R"(WrapError(BasicVANDOError("inner")))");
  EXPECT_EQ(boxed.type_name(), "vando_test::WrapError");
  ASSERT_NE(boxed.source(), nullptr);
  EXPECT_EQ(boxed.source()->to_string(), "inner");
  EXPECT_EQ(boxed.source()->type_name(), "vando_error::basic_vando_error::BasicVANDOError");
  EXPECT_TRUE(boxed.is<WrapError>());
  // A downcast looks at the boxed type alone and does not search the causes, so the inner
  // BasicVANDOError is not found.
  EXPECT_EQ(boxed.downcast<BasicVANDOError>(), nullptr);
  ASSERT_NE(boxed.downcast<WrapError>(), nullptr);
}

TEST(ErrorTest, TwiceWrappedDisplaysThreeSegmentsOuterToInner) {
  VANDOError e = WrapError("provider error",
                           WrapError("couldn't create SQLite client",
                                     BasicVANDOError::from_static("unable to open database file")));
  EXPECT_EQ(e.to_string(),
            "provider error: couldn't create SQLite client: unable to open database file");
  // The chain of sources walks the same segments.
  int depth = 0;
  // Starts at the error itself, not at its source, so two wrappers and the basic error count 1, 2,
  // 3.
  for (const StdError* s = &e.get(); s != nullptr; s = s->source()) ++depth;
  EXPECT_EQ(depth, 3);
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(BasicVANDOError::from_static("not a digit"));
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  // On failure VANDO_TRY returns the error from sum_two at once: for '3' and 'x' this line gives 3
  // and the next one ends the function.
  int x = VANDO_TRY(parse_digit(a));
  int y = VANDO_TRY(parse_digit(b));
  return x + y;
}

TEST(ErrorTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum_two('3', '4').value(), 7);
  Result<int> r = sum_two('3', 'x');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "not a digit");
}

TEST(ServiceCompletionTest, DisplayAndExitCodes) {
  struct Case {
    service::ServiceCompletion c;
    int value;
    std::string_view text;
    int exit;
  };
  for (const Case& k : {Case{service::ServiceCompletion::FinishedForNow, 0, "finished for now", 75},
                        Case{service::ServiceCompletion::Finished, 1, "finished", 0}}) {
    SCOPED_TRACE(k.text);
    // The numbers are pinned too, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(k.c), k.value);
    EXPECT_EQ(display(k.c), k.text);
    EXPECT_EQ(exit_code(k.c), k.exit);
  }
}

}  // namespace
}  // namespace vando
