// Small helpers of the stream tests: running an operation to completion, an error's text, and
// an Avro schema from its declaration.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vando/async/block_on.h"
#include "vando/async/thread_pool.h"
#include "vando/avro/parser.h"
#include "vando/schema/avro_schema.h"

namespace vando::test {

namespace detail {

// The pool of run(), made when the tests start (SetUp) and joined when they end (TearDown), before
// the program's at-exit clean-ups. Its threads must not outlive those: a thread that made an HTTPS
// request holds OpenSSL's per-thread error state, which OpenSSL frees when the thread ends only
// until its own at-exit clean-up has run (LeakSanitizer would report it), and a thread still
// running while Asio's system context is destroyed would race with its destruction
// (ThreadSanitizer).
class SharedPool final : public ::testing::Environment {
 public:
  static SharedPool& instance() {
    static SharedPool* const pool = new SharedPool;  // owned by GoogleTest once registered
    return *pool;
  }
  async::ThreadPool& get() { return *pool_; }
  void SetUp() override { pool_ = async::ThreadPool::start(2).value(); }
  void TearDown() override { pool_->join(); }

 private:
  std::unique_ptr<async::ThreadPool> pool_;
};

inline ::testing::Environment* const kSharedPoolRegistered =
    ::testing::AddGlobalTestEnvironment(&SharedPool::instance());

}  // namespace detail

// Runs `op` on one pool shared by every operation of the test program.
template <class T>
T run(asio::awaitable<T> op) {
  return async::block_on(detail::SharedPool::instance().get().get_executor(), std::move(op));
}

template <class R>
std::string error_text(const R& r) {
  return r ? "<ok>" : r.error().to_string();
}

inline schema::AvroSchema schema(std::string_view json) {
  Result<avro::Schema> r = avro::parse_schema_json(json);
  EXPECT_TRUE(r) << error_text(r);
  return schema::AvroSchema(r ? std::move(*r) : avro::Schema());
}

}  // namespace vando::test
